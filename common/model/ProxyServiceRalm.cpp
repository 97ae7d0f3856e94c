/*
 * Converts user credentials between JSON and their struct and loads lists of them into a cache
 * keyed by username. The JSON written includes the password, which from_json requires when it
 * reads a record.
 */
#include "model/ProxyServiceRalm.hpp"

#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"
#include "model/RecordListReader.hpp"

namespace orvantis {

bool ProxyServiceRalm::from_json(const Json::Value& object, ProxyServiceRalm& ralm)
{
    JsonFieldReader reader(object);
    // The test stops at the first missing key, so "password" is not looked at when "username" is
    // absent.
    if (!reader.require("username", "No username key!") ||
        !reader.require("password", "No password key!"))
        return false;
    ralm.username = reader.get_string("username");
    ralm.password = reader.get_string("password");
    if (!reader.ok())
        return false;
    // A key can be present with an empty value, so both strings are tested again once they have
    // converted.
    if (ralm.username.empty() || ralm.password.empty()) {
        log_error("Parser ralm config failed,username or password is empty!");
        return false;
    }
    // The optional members are read only after the credentials hold, but one that does not convert
    // still fails the whole record.
    ralm.disabled = reader.get_int("disabled");
    ralm.realName = reader.get_string("realName");
    ralm.phone = reader.get_string("phone");
    return reader.ok();
}

Json::Value ProxyServiceRalm::to_json() const
{
    Json::Value object(Json::objectValue);
    object["username"] = username;
    object["password"] = password;
    object["disabled"] = disabled;
    object["realName"] = realName;
    object["phone"] = phone;
    return object;
}

int ralms_from_json(const Json::Value& array, ProxyServiceRalmCache& cache)
{
    return records_from_json(array, cache, &ProxyServiceRalm::username,
                             "Extend the limit ralm limit:");
}

} // namespace orvantis
