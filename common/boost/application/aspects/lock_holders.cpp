#include "boost/application/aspects/lock_holders.hpp"

#include "util/FileDescriptor.hpp"
#include "util/ProcessUsers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boost {
namespace application {

namespace {

bool is_process_folder(const char* name) { return name[0] >= '1' && name[0] <= '9'; }

// Whether the real and effective user of the process are both root.
bool runs_as_root(int process)
{
    uid_t real = 1, effective = 1;
    return orvantis::read_process_users(process, real, effective) && real == 0 && effective == 0;
}

// Whether one of the process's descriptors leads to the file.
bool has_open(int process, dev_t device, ino_t inode)
{
    const int descriptors = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0)
        return false;
    DIR* const folder = ::fdopendir(descriptors);
    if (!folder) {
        ::close(descriptors);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        struct stat info;
        if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) == 0 && info.st_dev == device &&
            info.st_ino == inode) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// Whether the process of the folder name in /proc, open at processes, is of root and has
// the file open: both read through one descriptor of its folder, so that they are of one
// process, and its descriptors only once its users are known to be root.
bool root_process_has_open(int processes, const char* name, dev_t device, ino_t inode)
{
    const orvantis::FileDescriptor process(
        ::openat(processes, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return process.valid() && runs_as_root(process.get()) && has_open(process.get(), device, inode);
}

} // namespace

bool opened_by_root_process(dev_t device, ino_t inode)
{
    DIR* const processes = ::opendir("/proc");
    if (!processes)
        return true;
    bool found = false;
    while (const dirent* entry = ::readdir(processes)) {
        if (is_process_folder(entry->d_name) &&
            root_process_has_open(::dirfd(processes), entry->d_name, device, inode)) {
            found = true;
            break;
        }
    }
    ::closedir(processes);
    return found;
}

} // namespace application
} // namespace boost
