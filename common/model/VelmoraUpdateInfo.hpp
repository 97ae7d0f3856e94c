#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace orvantis {

// Action bits of an update; 0 means that there is no update.
enum UpdateLevel {
    VMR_UL_RESTART = 0x01,     // stop before, restart after when guarded
    VMR_UL_COPYFILES = 0x02,   // copy the unpacked files over the program's folder
    VMR_UL_LUASCRIPT = 0x04,   // run the package's Lua script
    VMR_UL_SHELLSCRIPT = 0x08, // run the package's shell script
    VMR_UL_SERVICEUP = 0x10    // not supported
};

// A node server's answer to an update request, and the paths of its installation.
struct VelmoraUpdateInfo {
    int level = 0;             // action bits
    int sid = 0;               // not part of the answer
    std::vector<std::string> urls;
    unsigned ver = 0;          // the new version
    std::string download_file; // filled by the update pipeline
    std::string temp_dir;      // filled by the update pipeline
    std::string program_dir;   // filled by the update pipeline

    // Reads "ver", "level" and, unless level is 0, the non-empty array "urls".
    static bool from_json(const Json::Value& object, VelmoraUpdateInfo& info);
};

} // namespace orvantis
