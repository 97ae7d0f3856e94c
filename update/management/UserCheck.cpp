/*
 * Decides whether a request's user name and password match the stored user, refusing at the first
 * check that fails. The name is settled before the password is looked at, so a wrong name never
 * leads to a decryption. Each refusal logs its reason through the caller's limiter and returns
 * false.
 */
#include "management/UserCheck.hpp"

#include "http/QueryString.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/CipherUtil.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

// The value of the first parameter of that name (any case), else "".
std::string param_value(const http_param_list& params, const std::string& name)
{
    std::string value;
    find_param_nocase(params, name, value);
    return value;
}

// The stored password as it is to be typed; false when it cannot be deciphered.
bool expected_password(const std::string& stored, bool plain, std::string& expected)
{
    if (plain) {
        expected = stored;
        return true;
    }
    // An exception from the decryption counts as a wrong password, so an unreadable stored value
    // refuses the user instead of reaching the caller.
    try {
        return decrypt_base64_text(stored, expected);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool same_secret(const std::string& left, const std::string& right)
{
    // Only the bytes both texts have are compared, so neither is read past its end: for "abc" and
    // "abcd" the three common bytes match and the lengths decide.
    const std::size_t common = std::min(left.size(), right.size());
    const bool same_bytes = CRYPTO_memcmp(left.data(), right.data(), common) == 0;
    return same_bytes && left.size() == right.size();
}

bool validate_user(const std::string& stored_name, const std::string& stored_password, bool plain,
                   const http_param_list& params, LogLimiter& lines)
{
    if (stored_name.empty()) {
        lines.log(LOG_WARNING, "Username is empty,valid false");
        return false;
    }
    const std::string name = param_value(params, "username");
    if (name.empty()) {
        lines.log(LOG_WARNING, "Params has no 'username' field,valid false.");
        return false;
    }
    if (!same_secret(name, stored_name)) {
        lines.log(LOG_WARNING, "username not matched,input:", outside(name));
        return false;
    }
    const std::string password = param_value(params, "password");
    if (password.empty()) {
        lines.log(LOG_WARNING, "Input password is empty,valid false");
        return false;
    }
    std::string expected;
    // An empty stored password matches nobody, since an empty input was refused above.
    if (expected_password(stored_password, plain, expected) && same_secret(password, expected))
        return true;
    lines.log(LOG_WARNING, "Password not match,valid false");
    return false;
}

} // namespace update
} // namespace orvantis
