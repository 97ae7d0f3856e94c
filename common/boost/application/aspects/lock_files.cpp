/*
 * Tells by device and inode whether a name still leads to an open file, and tries a flock without
 * waiting.
 */
#include "boost/application/aspects/lock_files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace boost {
namespace application {

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool names_file(int folder, const std::string& entry, const struct stat& file)
{
    struct stat named;
    return ::fstatat(folder, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(file, named);
}

bool take_flock(int fd)
{
    int result;
    // EINTR says nothing about the lock, so only it is retried; a lock held elsewhere gives false
    // at once.
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace application
} // namespace boost
