/*
 * Walks down a directory tree one open descriptor at a time, so that what was checked is also what
 * gets used. descend starts from a duplicate and returns a new object that owns the last
 * descriptor; a failed step leaves -1, which ends the walk and makes is_open false.
 */
#include "package/SafeDirectory.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens name below directory, creating it when nothing is there; -1 on a link, on
// anything else than a directory, or when it cannot be created.
int enter(int directory, const std::string& name)
{
    int next = ::openat(directory, name.c_str(), DIRECTORY_FLAGS);
    // EEXIST means that another process was faster, or that a link is there; the second open takes
    // the directory and still refuses the link.
    if (next < 0 && errno == ENOENT &&
        (::mkdirat(directory, name.c_str(), 0755) == 0 || errno == EEXIST))
        next = ::openat(directory, name.c_str(), DIRECTORY_FLAGS);
    return next;
}

} // namespace

SafeDirectory::SafeDirectory(const std::string& path)
    : descriptor_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

SafeDirectory::~SafeDirectory()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

SafeDirectory::SafeDirectory(SafeDirectory&& other) noexcept : descriptor_(other.descriptor_)
{
    other.descriptor_ = -1;
}

SafeDirectory SafeDirectory::descend(const std::vector<std::string>& names, std::size_t count) const
{
    // A duplicate, because the loop closes each level it leaves and this object must keep its own.
    int current = descriptor_ < 0 ? -1 : ::fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
    for (std::size_t index = 0; index < count && index < names.size() && current >= 0; ++index) {
        const int next = enter(current, names[index]);
        ::close(current);
        current = next;
    }
    return SafeDirectory(current);
}

bool SafeDirectory::may_hold_file(const std::string& name) const
{
    struct stat status;
    // An entry that cannot be examined counts as unfit; only a missing one is accepted.
    if (::fstatat(descriptor_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode);
}
