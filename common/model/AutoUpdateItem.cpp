/*
 * Reads, checks and writes the JSON form of a registered program. parse_update_item takes a text
 * through parse_json, then from_json for the fields and the non-zero rule, and last the check of
 * the host path. A failure at each step goes either to the caller's problem text or to the log.
 * The item is filled in place, so after a false return it may already hold some of the new values.
 */
#include "model/AutoUpdateItem.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "model/JsonFieldReader.hpp"
#include "json/JsonUtil.hpp"

namespace orvantis {

namespace {

// The first field that an item must have and that is missing or 0.
std::string missing_field(const Json::Value& object, const AutoUpdateItem& item)
{
    // The order decides which field is named when several are wrong: with "ver" absent and "port"
    // 0, the answer is "ver" is missing.
    const std::pair<const char*, int> fields[] = {
        {"sid", item.sid}, {"osid", item.osid}, {"ver", item.ver}, {"port", item.port}};
    for (const auto& field : fields) {
        if (!object.isObject() || !object.isMember(field.first))
            return std::string("\"") + field.first + "\" is missing";
        if (field.second == 0)
            return std::string("\"") + field.first + "\" is 0";
    }
    return "missing field";
}

} // namespace

bool AutoUpdateItem::from_json(const Json::Value& object, AutoUpdateItem& item,
                               std::string* problem)
{
    JsonFieldReader reader(object, problem);
    item.sid = reader.get_int("sid");
    item.osid = reader.get_int("osid");
    item.guard = reader.get_int("guard");
    item.ginterval = reader.get_int("ginterval");
    item.interval = reader.get_int("interval");
    item.host = reader.get_string("host");
    item.port = reader.get_int("port");
    item.ver = reader.get_int("ver");
    // The reader goes on after a bad field, so its verdict and the four required values are tested
    // once, after all the reads.
    if (reader.ok() && item.sid != 0 && item.osid != 0 && item.port != 0 && item.ver != 0)
        return true;
    if (problem) {
        // A conversion failure has already left its own text here, which says more than a missing
        // field would.
        if (problem->empty())
            *problem = missing_field(object, item);
    } else if (should_log(LOG_ERROR))
        get_logger()->log(LOG_ERROR, "AutoUpdateItem::from_json failed,due to missing filed:",
                          outside(json_to_string(object)));
    return false;
}

Json::Value AutoUpdateItem::to_json() const
{
    Json::Value object(Json::objectValue);
    object["sid"] = sid;
    object["osid"] = osid;
    object["guard"] = guard;
    object["ginterval"] = ginterval;
    object["interval"] = interval;
    object["port"] = port;
    object["ver"] = ver;
    object["host"] = host;
    return object;
}

// Assigns the whole struct and then puts back id and last_start, so a field added later is copied
// unless it is saved here too.
void AutoUpdateItem::copy_fields_from(const AutoUpdateItem& other)
{
    const int own_id = id;
    const RunningChild own_start = last_start;
    *this = other;
    id = own_id;
    last_start = own_start;
}

SoftVersion AutoUpdateItem::soft_version() const
{
    return SoftVersion{sid, osid, static_cast<unsigned>(ver)};
}

bool parse_update_item(const std::string& text, AutoUpdateItem& item, std::string* problem)
{
    const boost::shared_ptr<Json::Value> document =
        problem ? parse_json(text, *problem) : parse_json(text);
    if (!document) {
        if (problem) {
            if (problem->empty())
                *problem = "not JSON";
        } else {
            log_error("Can not parse,due error text:", outside(text));
        }
        return false;
    }
    if (!AutoUpdateItem::from_json(*document, item, problem))
        return false;
    // An empty host passes, "/opt/app" passes and "opt/app" is refused. from_json does not make
    // this check, so an item read through it alone may hold a relative path.
    if (!item.host.empty() && item.host[0] != '/') {
        if (problem)
            *problem = "host is not an absolute path";
        else
            log_error("AutoUpdateItem host is not an absolute path:", outside(item.host));
        return false;
    }
    return true;
}

} // namespace orvantis
