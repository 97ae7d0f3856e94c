#include "boost/application/aspects/lock_holders.hpp"

#include "util/FileDescriptor.hpp"
#include "util/ProcessUsers.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace boost {
namespace application {

namespace {

bool is_process_folder(const char* name) { return name[0] >= '1' && name[0] <= '9'; }

// Whether the real and effective user of the process are both root.
bool runs_as_root(const char* pid)
{
    const std::string path = std::string("/proc/") + pid;
    const orvantis::FileDescriptor process(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    uid_t real = 1, effective = 1;
    return process.valid() && orvantis::read_process_users(process.get(), real, effective) &&
           real == 0 && effective == 0;
}

// Whether one of the process's descriptors leads to the file.
bool has_open(const char* pid, dev_t device, ino_t inode)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR* folder = ::opendir(path);
    if (!folder)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char link[320];
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        struct stat info;
        if (::stat(link, &info) == 0 && info.st_dev == device && info.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

} // namespace

bool opened_by_root_process(dev_t device, ino_t inode)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return true;
    bool found = false;
    while (const dirent* entry = ::readdir(processes)) {
        if (is_process_folder(entry->d_name) && has_open(entry->d_name, device, inode) &&
            runs_as_root(entry->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(processes);
    return found;
}

} // namespace application
} // namespace boost
