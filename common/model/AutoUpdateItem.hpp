#pragma once

#include "model/SoftVersion.hpp"
#include "util/RunningChild.hpp"

#include <json/value.h>

#include <string>

namespace orvantis {

// One registered program: what it is, where its executable lies, its local UDP port
// and how it is guarded and kept current. The id is given by the items list and is
// never part of the JSON form.
struct AutoUpdateItem {
    // The seconds taken for a "ginterval" below the least, and for an "interval" below 1: a
    // registration that lacks them is guarded once a second and checked once an hour, never
    // without a pause.
    static constexpr int LEAST_GUARD_SECONDS = 1;
    static constexpr int CHECK_SECONDS_WHEN_NONE = 3600;

    int sid = 0;       // client kind
    int osid = 0;      // operating-system id
    int ver = 0;       // installed version
    int guard = 0;     // 0x1 keep current, 0x2 guard
    std::string host;  // path of the program's executable
    int interval = 0;  // seconds between version checks
    int ginterval = 0; // seconds between guard probes
    int port = 0;      // the program's local UDP port
    int id = 0;        // given by the items list
    // The process of the program's last start while it still runs, whichever service of
    // the item started it; never part of the JSON form, never copied by copy_fields_from.
    RunningChild last_start;

    // Reads the eight JSON fields; false unless sid, osid, port and ver are non-zero. With
    // problem, nothing is logged: why it failed goes there.
    static bool from_json(const Json::Value& object, AutoUpdateItem& item,
                          std::string* problem = nullptr);
    // The eight JSON fields; never the id.
    Json::Value to_json() const;
    // Takes every field of other but the id.
    void copy_fields_from(const AutoUpdateItem& other);
    SoftVersion soft_version() const;
    // The seconds of the guard's wait and of the version check's, as they are taken.
    int guard_seconds() const
    {
        return ginterval < LEAST_GUARD_SECONDS ? LEAST_GUARD_SECONDS : ginterval;
    }
    int check_seconds() const { return interval < 1 ? CHECK_SECONDS_WHEN_NONE : interval; }
};

// Reads a registration text; also refuses a "host" that is neither empty nor absolute,
// since that path is run as a program. With problem, nothing is logged: why it failed goes
// there (registrations may come in any number).
bool parse_update_item(const std::string& text, AutoUpdateItem& item,
                       std::string* problem = nullptr);

} // namespace orvantis
