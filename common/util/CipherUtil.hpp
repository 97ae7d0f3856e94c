#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <string>

namespace orvantis {

// AES-128-CBC with PKCS#7 padding under a key and IV derived by EVP_BytesToKey (MD5)
// from a 16-byte pass phrase and the first 8 bytes of a salt, and standard Base64.
// Every failure is thrown, never returned: a failed cipher step throws
// std::runtime_error "<step> failed.", Base64 decoding throws its decoder's exception.

// The pass phrase's length, and how many bytes of the salt take part.
const std::size_t CIPHER_PASS_PHRASE_LENGTH = 16;
const std::size_t CIPHER_SALT_LENGTH = 8;

// The key and initialisation vector of one derivation.
struct CipherKey {
    unsigned char key[16];
    unsigned char iv[16];
};

// The names of the steps of one direction, as the thrown texts give them.
struct CipherSteps {
    const char* mode;
    const char* init;
    const char* update;
    const char* final;
    const char* length;
};

// "encrypt mode", "encrypt init", ... and "decrypt mode", "decrypt init", ...
extern const CipherSteps ENCRYPT_STEPS;
extern const CipherSteps DECRYPT_STEPS;

// Sets the pass phrase and salt of the daemon's settings (its key file), replacing any
// earlier ones. They are kept as given; a derivation refuses values of a wrong length.
void set_cipher_pass_phrase(const std::string& pass_phrase, const std::string& salt);
// The configured values; empty until set.
const std::string& default_pass_phrase();
const std::string& default_salt();
// The round count of encrypt_text and decrypt_text: 10.
int default_key_iterations();

// Derives key and IV; throws "gen key failed." unless the pass phrase is exactly 16
// bytes, the salt at least 8 bytes and the round count at least 1.
void derive_cipher_key(const std::string& pass_phrase, const std::string& salt, int iterations,
                       CipherKey& derived);

// Runs one whole message through context: initialises it (again) with key for the
// direction, then the update and final steps; output room is the input plus one block.
// Throws "<step> failed." with the name of the first step that fails.
void cipher_message(EVP_CIPHER_CTX* context, const CipherKey& key, bool encrypt,
                    const CipherSteps& steps, const std::string& input, std::string& output);

// Enciphers or deciphers with the configured pass phrase and salt; true or throws.
bool encrypt_text(const std::string& plain, std::string& cipher);
bool decrypt_text(const std::string& cipher, std::string& plain);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(const std::string& bytes);
// Throws boost::archive::iterators::dataflow_exception for a character outside the
// alphabet or a length that leaves one character over.
std::string base64_decode(const std::string& text);

bool encrypt_base64_text(const std::string& plain, std::string& text);
bool decrypt_base64_text(const std::string& text, std::string& plain);

// Throws std::runtime_error "<step> failed." unless succeeded.
void check_step(const char* step, bool succeeded);

} // namespace orvantis
