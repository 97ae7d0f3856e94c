/*
 * Enciphers and deciphers whole messages with AES-128-CBC through OpenSSL, and turns bytes into
 * Base64 text and back with Boost's iterator adaptors. The pass phrase and salt are kept in
 * process-wide strings, so set_cipher_pass_phrase has to run before encrypt_text or decrypt_text:
 * with the empty initial values the derivation throws. Both calls derive the key and IV afresh,
 * pass the message through a new context and wipe the key afterwards. The strings have no lock, so
 * setting them must not overlap with a call that reads them.
 */
#include "util/CipherUtil.hpp"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace orvantis {

namespace {

namespace iterators = boost::archive::iterators;
// Read from the inside out: transform_width regroups 8-bit bytes into 6-bit values and
// base64_from_binary maps each to its character, so three bytes (24 bits) become four characters.
typedef iterators::base64_from_binary<iterators::transform_width<std::string::const_iterator, 6, 8>>
    Base64Encoder;
typedef iterators::transform_width<iterators::binary_from_base64<std::string::const_iterator>, 8, 6>
    Base64Decoder;

const int KEY_ITERATIONS = 10;
// The AES block in bytes, and the most that padding can add to a message.
const std::size_t BLOCK_SIZE = 16;

// The string is built on the first call, so static initialisers of other files can use it too. The
// setter and the getter share it through the reference.
std::string& stored_pass_phrase()
{
    static std::string pass_phrase;
    return pass_phrase;
}

std::string& stored_salt()
{
    static std::string salt;
    return salt;
}

// Zeroes a derived key when the operation ends, by return or by exception.
class KeyWiper {
public:
    explicit KeyWiper(CipherKey& key) : key_(key) {}
    // Unlike memset on an object about to end, OPENSSL_cleanse is not optimised away.
    ~KeyWiper() { OPENSSL_cleanse(&key_, sizeof(key_)); }
    KeyWiper(const KeyWiper&) = delete;
    KeyWiper& operator=(const KeyWiper&) = delete;

private:
    // The key must outlive the wiper; run_cipher therefore declares it first, and wipes it even
    // when the derivation itself throws.
    CipherKey& key_;
};

typedef std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ContextPointer;

// One whole message through AES-128-CBC under the configured key, in either direction.
void run_cipher(bool encrypt, const std::string& input, std::string& output)
{
    const CipherSteps& steps = encrypt ? ENCRYPT_STEPS : DECRYPT_STEPS;
    CipherKey derived;
    const KeyWiper wiper(derived);
    derive_cipher_key(default_pass_phrase(), default_salt(), default_key_iterations(), derived);

    const ContextPointer context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    check_step(steps.mode, context != nullptr);
    cipher_message(context.get(), derived, encrypt, steps, input, output);
}

} // namespace

// The initialisers go by position: mode, init, update, final, length. Being const, the two objects
// are visible to other files only through the header's extern declarations.
const CipherSteps ENCRYPT_STEPS = {"encrypt mode", "encrypt init", "encrypt update",
                                   "encrypt final", "encrypt buf length error"};
const CipherSteps DECRYPT_STEPS = {"decrypt mode", "decrypt init", "decrypt update",
                                   "decrypt final", "decrypt buf length error"};

void cipher_message(EVP_CIPHER_CTX* context, const CipherKey& key, bool encrypt,
                    const CipherSteps& steps, const std::string& input, std::string& output)
{
    check_step(steps.init, EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, key.key, key.iv,
                                             encrypt ? 1 : 0) == 1);

    // The interface wants room for one block beyond the input in either direction.
    std::string buffer(input.size() + BLOCK_SIZE, '\0');
    // Valid for an empty input too, since the buffer then still holds 16 bytes.
    unsigned char* out = reinterpret_cast<unsigned char*>(&buffer[0]);
    int updated = 0;
    int finished = 0;
    // The size test stands first so that the cast to int cannot overflow, with a block to spare
    // for the output count. A message too long is reported as a failed update.
    check_step(steps.update,
               input.size() <= INT_MAX - BLOCK_SIZE &&
                   EVP_CipherUpdate(context, out, &updated,
                                    reinterpret_cast<const unsigned char*>(input.data()),
                                    static_cast<int>(input.size())) == 1);
    // Writes behind what the update step gave. Enciphering 20 bytes gives 16 in the update and 16
    // here, 32 in all; deciphering checks and removes the padding here.
    check_step(steps.final, EVP_CipherFinal_ex(context, out + updated, &finished) == 1);
    // Padding can lengthen a message by a whole block (16 bytes become 32), while deciphering
    // never gives more than it took.
    const std::size_t limit = encrypt ? buffer.size() : input.size();
    check_step(steps.length, updated >= 0 && finished >= 0 &&
                                 static_cast<std::size_t>(updated) + finished <= limit);
    buffer.resize(static_cast<std::size_t>(updated) + finished);
    // Reached only when every step has passed, so output keeps its old content after a throw, and
    // may be the same string as input.
    output.swap(buffer);
}

void set_cipher_pass_phrase(const std::string& pass_phrase, const std::string& salt)
{
    stored_pass_phrase() = pass_phrase;
    stored_salt() = salt;
}

const std::string& default_pass_phrase()
{
    return stored_pass_phrase();
}

const std::string& default_salt()
{
    return stored_salt();
}

int default_key_iterations()
{
    return KEY_ITERATIONS;
}

void derive_cipher_key(const std::string& pass_phrase, const std::string& salt, int iterations,
                       CipherKey& derived)
{
    // EVP_BytesToKey takes a bare pointer and reads 8 bytes of salt, so a shorter salt must be
    // refused before the call.
    const bool usable = pass_phrase.size() == CIPHER_PASS_PHRASE_LENGTH &&
                        salt.size() >= CIPHER_SALT_LENGTH && iterations >= 1;
    check_step("gen key",
               usable && EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(),
                                        reinterpret_cast<const unsigned char*>(salt.data()),
                                        reinterpret_cast<const unsigned char*>(pass_phrase.data()),
                                        static_cast<int>(pass_phrase.size()), iterations,
                                        derived.key, derived.iv) == sizeof(derived.key));
}

bool encrypt_text(const std::string& plain, std::string& cipher)
{
    run_cipher(true, plain, cipher);
    return true;
}

bool decrypt_text(const std::string& cipher, std::string& plain)
{
    run_cipher(false, cipher, plain);
    return true;
}

std::string base64_encode(const std::string& bytes)
{
    std::string text(Base64Encoder(bytes.begin()), Base64Encoder(bytes.end()));
    // Fills up to a multiple of four: 4 bytes give 6 characters and 2 "=", 5 bytes give one, and
    // for 6 bytes the outer remainder turns 3 into 0.
    text.append((3 - bytes.size() % 3) % 3, '=');
    return text;
}

std::string base64_decode(const std::string& text)
{
    std::string::size_type length = text.size();
    for (int padding = 0; padding < 2 && length > 0 && text[length - 1] == '='; ++padding)
        --length;
    // A single character over would make the decoder read beyond the text's end.
    if (length % 4 == 1)
        throw iterators::dataflow_exception(
            iterators::dataflow_exception::invalid_base64_character);
    // "TWE=" leaves "TWE", 18 bits: the decoder gives the two bytes "Ma" and drops the last two
    // bits.
    const std::string digits = text.substr(0, length);
    return std::string(Base64Decoder(digits.begin()), Base64Decoder(digits.end()));
}

bool encrypt_base64_text(const std::string& plain, std::string& text)
{
    std::string cipher;
    encrypt_text(plain, cipher);
    text = base64_encode(cipher);
    return true;
}

bool decrypt_base64_text(const std::string& text, std::string& plain)
{
    // Decoding comes first, so malformed Base64 throws before any key is derived.
    return decrypt_text(base64_decode(text), plain);
}

void check_step(const char* step, bool succeeded)
{
    if (!succeeded)
        throw std::runtime_error(std::string(step) + " failed.");
}

} // namespace orvantis
