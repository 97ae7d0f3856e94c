#pragma once

#include <cstddef>
#include <string>

namespace orvantis {

// Sets the command body cipher's key: bytes with their length (a zero byte is a byte).
// The key is a setting of the daemon, read from its key file; it replaces any earlier key.
void set_command_key(const std::string& key);
// True once a non-empty command key is set.
bool has_command_key();

// Enciphers or deciphers a frame body in place under the command key.
// False, logged at ERROR, when no key is set.
bool crypt_command_body(unsigned char* buffer, std::size_t length);
// The same over the bytes of a string, with a cipher object of its own.
bool crypt_command_string(std::string& bytes);

} // namespace orvantis
