#pragma once

#include "http/HttpParam.hpp"
#include "log/LogLimiter.hpp"

#include <string>

namespace orvantis {
namespace update {

// Whether the "username" and "password" parameters match the stored user: the names
// byte for byte, the password against the stored one, taken as it is when plain, else
// deciphered (decrypt_base64_text). Logs why it refuses through lines, never a password
// or the stored name; compares in constant time.
bool validate_user(const std::string& stored_name, const std::string& stored_password, bool plain,
                   const http_param_list& params, LogLimiter& lines);

// Whether the two texts are equal, in a time that depends on their lengths only.
bool same_secret(const std::string& left, const std::string& right);

} // namespace update
} // namespace orvantis
