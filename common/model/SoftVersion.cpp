/*
 * Reads and writes version triples and looks up a version by sid and osid. A list keeps the
 * elements that pass and fails only when none is left. Since reading refuses a ver of 0, the
 * lookup can use 0 to mean that nothing matched.
 */
#include "model/SoftVersion.hpp"

#include "json/JsonUtil.hpp"
#include "log/Logger.hpp"
#include "model/JsonFieldReader.hpp"

namespace orvantis {

Json::Value SoftVersion::to_json() const
{
    Json::Value object(Json::objectValue);
    object["sid"] = sid;
    object["osid"] = osid;
    object["ver"] = ver;
    return object;
}

bool SoftVersion::from_json(const Json::Value& object, SoftVersion& record)
{
    JsonFieldReader reader(object);
    // Read into locals first, so a refused object leaves the caller's record as it was.
    const int sid = reader.get_int("sid");
    const int osid = reader.get_int("osid");
    const unsigned ver = reader.get_uint("ver");
    if (!reader.ok() || sid == 0 || osid == 0 || ver == 0) {
        // The level is tested first so that the object is turned into text only when it will be
        // logged.
        if (should_log(LOG_ERROR))
            get_logger()->log(LOG_ERROR, "Wrong result:", json_to_string(object));
        return false;
    }
    record.sid = sid;
    record.osid = osid;
    record.ver = ver;
    return true;
}

bool VelmoraSoftVersions::from_json(const Json::Value& array, VelmoraSoftVersions& list)
{
    if (!array.isArray() || array.empty()) {
        log_error("VelmoraSoftVersions::from_json failed due to empty json.");
        return false;
    }
    // Empty or non-array input returns before this and keeps the old versions; an array in which
    // no element passes leaves the list empty.
    list.versions.clear();
    for (const Json::Value& element : array) {
        SoftVersion version;
        if (SoftVersion::from_json(element, version))
            list.versions.push_back(version);
    }
    if (list.versions.empty()) {
        log_error("Convert failed,not version found!");
        return false;
    }
    return true;
}

unsigned find_soft_version(const VelmoraSoftVersions& list, int sid, int osid)
{
    // The first match wins: with 5 and then 7 stored for the same sid and osid, the result is 5.
    for (const SoftVersion& version : list.versions)
        if (version.sid == sid && version.osid == osid)
            return version.ver;
    return 0;
}

} // namespace orvantis
