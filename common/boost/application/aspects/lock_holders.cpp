#include "boost/application/aspects/lock_holders.hpp"

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace boost {
namespace application {

namespace {

bool is_process_folder(const char* name) { return name[0] >= '1' && name[0] <= '9'; }

// Whether the "Uid:" line of /proc/<pid>/status gives 0 for its real and effective user.
bool runs_as_root(const char* pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/status", pid);
    FILE* status = std::fopen(path, "re");
    if (!status)
        return false;
    char line[256];
    bool root = false;
    while (std::fgets(line, sizeof line, status)) {
        unsigned long real = 1, effective = 1;
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            root = real == 0 && effective == 0;
            break;
        }
    }
    std::fclose(status);
    return root;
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
