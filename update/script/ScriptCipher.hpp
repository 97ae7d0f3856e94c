#pragma once

#include "util/CipherUtil.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace orvantis {
namespace update {

// The cipher object of update scripts: AES-128-CBC in one direction, chosen when it is
// made, under a key and initialisation vector derived once (EVP_BytesToKey, MD5) from a
// pass phrase and a salt. Every call is a message of its own from the same IV.
class ScriptCipher {
public:
    // An empty pass phrase or salt means the configured one, a round count of 0 or less
    // the default 10. Throws "Bad password length!" unless the pass phrase has 16 bytes,
    // else "<step> failed." (a salt under 8 bytes fails "gen key").
    ScriptCipher(bool encrypt, const std::string& pass_phrase, const std::string& salt,
                 int iterations);
    // Frees the context and wipes the key.
    ~ScriptCipher();
    ScriptCipher(const ScriptCipher&) = delete;
    ScriptCipher& operator=(const ScriptCipher&) = delete;

    // The raw cipher text of plain (PKCS#7 padded); throws "encrypt mode failed." on a
    // decrypting object, or the failed step.
    void encrypt(const std::string& plain, std::string& cipher);
    // The plain text of cipher; throws "decrypt mode failed." on an encrypting object,
    // or the failed step ("decrypt final failed." for a wrong length or padding).
    void decrypt(const std::string& cipher, std::string& plain);

private:
    typedef std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ContextPointer;

    bool encrypt_;
    CipherKey key_;
    ContextPointer context_;
};

} // namespace update
} // namespace orvantis
