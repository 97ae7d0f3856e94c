/*
 * Crypts command bodies and command strings in the caller's buffer, with two separate ciphers set
 * up from one stored key. set_command_key() must come first: while a cipher has no key,
 * crypt_with() logs an error and returns false with the buffer untouched.
 */
#include "exchange/CommandCipher.hpp"

#include "exchange/Rc4Cipher.hpp"
#include "log/Logger.hpp"

namespace orvantis {

namespace {

std::string& command_key()
{
    static std::string key;
    return key;
}

// Each cipher is created on first use and wipes its tables at process exit.
Rc4Cipher& body_cipher()
{
    static Rc4Cipher cipher;
    return cipher;
}

Rc4Cipher& string_cipher()
{
    static Rc4Cipher cipher;
    return cipher;
}

// The pointer goes into the stored key and holds only until that key is next assigned.
const unsigned char* key_bytes()
{
    return reinterpret_cast<const unsigned char*>(command_key().data());
}

bool crypt_with(Rc4Cipher& cipher, unsigned char* buffer, std::size_t length)
{
    if (!cipher.has_key()) {
        log_error("Command key is NOT set,so can NOT crypt the command!");
        return false;
    }
    return cipher.crypt(buffer, length);
}

} // namespace

void set_command_key(const std::string& key)
{
    // Stored before the init() calls, since key_bytes() reads the stored copy; in the other order
    // the ciphers would take the previous key.
    command_key() = key;
    body_cipher().init(key_bytes(), command_key().size());
    string_cipher().init(key_bytes(), command_key().size());
}

bool has_command_key()
{
    return !command_key().empty();
}

bool crypt_command_body(unsigned char* buffer, std::size_t length)
{
    return crypt_with(body_cipher(), buffer, length);
}

bool crypt_command_string(std::string& bytes)
{
    return crypt_with(string_cipher(), reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
}

} // namespace orvantis
