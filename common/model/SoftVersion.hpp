#pragma once

#include <json/value.h>

#include <vector>

namespace orvantis {

// The version triple of a program, the data of version checks and update requests.
struct SoftVersion {
    int sid = 0;
    int osid = 0;
    unsigned ver = 0;

    Json::Value to_json() const;
    // Fills record and returns true only when sid, osid and ver are all non-zero.
    static bool from_json(const Json::Value& object, SoftVersion& record);
};

// A list of version triples.
struct VelmoraSoftVersions {
    std::vector<SoftVersion> versions;

    // Reads every element that passes; false when the array is empty or none passes.
    static bool from_json(const Json::Value& array, VelmoraSoftVersions& list);
};

// The ver of the first record with sid and osid; 0 when none has.
unsigned find_soft_version(const VelmoraSoftVersions& list, int sid, int osid);

} // namespace orvantis
