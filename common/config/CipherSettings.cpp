/*
 * Reads all the keys first and judges them afterwards: a missing command key ends the load with
 * false, while a passphrase or salt of the wrong length only adds an error line. The fields are
 * overwritten before the checks, so after a false they hold what this read found, not the earlier
 * values.
 */
#include "config/CipherSettings.hpp"

#include "config/FileConfigure.hpp"
#include "log/Logger.hpp"
#include "util/CipherUtil.hpp"
#include "util/PathUtil.hpp"

namespace orvantis {

namespace {
const char* const KEY_CIPHER_FILE = "System.cipherfile";
const char* const DEFAULT_CIPHER_FILE = "cipher.ini";
const char* const KEY_COMMAND_KEY = "Cipher.commandkey";
const char* const KEY_PASSPHRASE = "Cipher.passphrase";
const char* const KEY_SALT = "Cipher.salt";
} // namespace

bool CipherSettings::load(const std::string& file_name)
{
    // An empty name stays empty, so FileConfigure reads nothing and the load ends at the missing
    // command key.
    file_name_ = file_name.empty() ? file_name : get_full_path(file_name);
    const FileConfigure file(file_name_);
    command_key_ = file.get_string(KEY_COMMAND_KEY, "");
    passphrase_ = file.get_string(KEY_PASSPHRASE, "");
    salt_ = file.get_string(KEY_SALT, "");
    if (command_key_.empty()) {
        log_error("Missing or empty key ", KEY_COMMAND_KEY, " in cipher file:", file_name_);
        return false;
    }
    // The AES helpers refuse such values, so whatever they decipher fails; the daemon
    // still runs, and the line says which key to mend, never its value.
    if (passphrase_.size() != CIPHER_PASS_PHRASE_LENGTH)
        log_error("Key ", KEY_PASSPHRASE, " in cipher file:", file_name_, " must be exactly ",
                  CIPHER_PASS_PHRASE_LENGTH, " bytes,so nothing can be deciphered!");
    if (salt_.size() < CIPHER_SALT_LENGTH)
        log_error("Key ", KEY_SALT, " in cipher file:", file_name_, " must be at least ",
                  CIPHER_SALT_LENGTH, " bytes,so nothing can be deciphered!");
    return true;
}

// The default covers only a missing key: "cipherfile=" with no value gives an empty name.
std::string cipher_file_name(const FileConfigure& config)
{
    return config.get_string(KEY_CIPHER_FILE, DEFAULT_CIPHER_FILE);
}

} // namespace orvantis
