/*
 * Encrypts or decrypts messages for update scripts with a single OpenSSL context. The constructor
 * fixes the direction, derives the key and readies the context; encrypt and decrypt check the
 * direction and hand both to cipher_message. Calls share that context, so one object must not be
 * used by two threads at once.
 */
#include "script/ScriptCipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace orvantis {
namespace update {

namespace {

// The steps of the scripts' decryption, whose update step keeps the encryption's name.
const CipherSteps SCRIPT_DECRYPT_STEPS = {"decrypt mode", "decrypt init", "encrypt update",
                                          "decrypt final", "decrypt buf length error"};

} // namespace

ScriptCipher::ScriptCipher(bool encrypt, const std::string& pass_phrase, const std::string& salt,
                           int iterations)
    : encrypt_(encrypt), key_(), context_(nullptr, &EVP_CIPHER_CTX_free)
{
    const std::string& pass = pass_phrase.empty() ? default_pass_phrase() : pass_phrase;
    // Tested after the default is filled in, so a configured pass phrase must have the right
    // length too.
    if (pass.size() != CIPHER_PASS_PHRASE_LENGTH)
        throw std::invalid_argument("Bad password length!");
    derive_cipher_key(pass, salt.empty() ? default_salt() : salt,
                      iterations > 0 ? iterations : default_key_iterations(), key_);
    context_.reset(EVP_CIPHER_CTX_new());
    const CipherSteps& steps = encrypt_ ? ENCRYPT_STEPS : SCRIPT_DECRYPT_STEPS;
    // The null test comes first, so a context that could not be allocated is reported as a failed
    // init step.
    check_step(steps.init, context_ && EVP_CipherInit_ex(context_.get(), EVP_aes_128_cbc(), nullptr,
                                                         key_.key, key_.iv, encrypt_ ? 1 : 0) == 1);
}

ScriptCipher::~ScriptCipher()
{
    context_.reset();
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(&key_, sizeof(key_));
}

void ScriptCipher::encrypt(const std::string& plain, std::string& cipher)
{
    check_step(ENCRYPT_STEPS.mode, encrypt_);
    cipher_message(context_.get(), key_, true, ENCRYPT_STEPS, plain, cipher);
}

void ScriptCipher::decrypt(const std::string& cipher, std::string& plain)
{
    check_step(SCRIPT_DECRYPT_STEPS.mode, !encrypt_);
    cipher_message(context_.get(), key_, false, SCRIPT_DECRYPT_STEPS, cipher, plain);
}

} // namespace update
} // namespace orvantis
