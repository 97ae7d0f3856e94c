#pragma once

#include <string>

namespace orvantis {

class FileConfigure;

// The daemon's keys, read from the section [Cipher] of its key file: the command body
// cipher's key and the pass phrase and salt of the AES helpers. Values are bytes as
// written in the file; none of them is ever logged.
class CipherSettings {
public:
    // Reads the key file; a relative name is taken beside the executable. False, with an
    // ERROR line naming the file and the key, when commandkey is missing or empty. A
    // passphrase that is not exactly 16 bytes or a salt shorter than 8 bytes is logged
    // the same way, but does not fail the load: only the AES helpers refuse them.
    bool load(const std::string& file_name);

    // The path the key file was read from.
    const std::string& file_name() const { return file_name_; }
    const std::string& command_key() const { return command_key_; }
    const std::string& passphrase() const { return passphrase_; }
    const std::string& salt() const { return salt_; }

private:
    std::string file_name_;
    std::string command_key_;
    std::string passphrase_;
    std::string salt_;
};

// The key file's name: System.cipherfile of the configuration, default "cipher.ini".
std::string cipher_file_name(const FileConfigure& config);

} // namespace orvantis
