#pragma once

#include <string>

#include <sys/types.h>

struct stat;

namespace orvantis {

// Whether uid is root or the daemon's own (effective) user.
bool is_trusted_owner(uid_t uid);

// Whether the daemon, which usually runs as root, may run the executable at path: the
// file and every folder the path leads through (symbolic links followed) belong to root
// or to the daemon's own user, and none of them can be written by group or others. A
// root-owned folder with the sticky bit, like /tmp, passes: only its entries' owners can
// replace them. A path that is not absolute never passes. When it does not pass, reason
// names the entry that failed and why.
bool is_trusted_executable(const std::string& path, std::string& reason);
// Whether the daemon may write into the folder that path leads to: the same test as
// is_trusted_executable's, for a path that ends at a folder.
bool is_trusted_folder(const std::string& path, std::string& reason);
// Whether the daemon may write files into the folder that path leads to, and remove files
// from it: the walk of is_trusted_folder, and the folder itself passes is_closed_folder. The
// sticky exception of a start does not hold for the folder itself: in a sticky folder
// anybody can still add entries, which the daemon would then take for its own.
bool is_work_folder(const std::string& path, std::string& reason);
// Whether a folder, whose status is info, can be written by nobody but root and the
// daemon's own user: it belongs to one of them and cannot be written by group or others,
// sticky or not. When it cannot, reason names it as path and says why.
bool is_closed_folder(const struct stat& info, const std::string& path, std::string& reason);

} // namespace orvantis
