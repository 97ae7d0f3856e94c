#include "boost/application/aspects/limit_single_instance_impl.hpp"

#include "boost/application/aspects/lock_holders.hpp"
#include "boost/application/aspects/lock_replace_error.hpp"

#include <cerrno>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boost {
namespace application {

namespace {

// Where the system keeps its POSIX shared-memory objects.
const char* const OBJECT_FOLDER = "/dev/shm";
const mode_t LOCK_PERMISSIONS = 0644;
// Created closed to others, so that nobody else can open it, nor take its flock, before
// this start holds it; opened to read once held.
const mode_t CREATE_PERMISSIONS = 0600;
// Attempts of a start as root to replace what others put under the name, each time it
// was put there again between the removal and the creation.
const int REPLACE_ATTEMPTS = 100;
// Opens what is there only if it is no link, and never waits (a FIFO would, to read).
const int OPEN_EXISTING = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name beside the lock's for a folder moved out of its way: not one that anybody could
// have prepared, and hidden.
std::string aside_name(const std::string& name)
{
    std::random_device source;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(source()));
    return "." + name + ".moved-" + suffix;
}

} // namespace

template <class CharType>
limit_single_instance_impl_<CharType>::limit_single_instance_impl_() : flag_(false), owner_(false)
{
}

template <class CharType> limit_single_instance_impl_<CharType>::~limit_single_instance_impl_()
{
    release();
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::create(const string_type& name,
                                                   boost::system::error_code& error)
{
    name_ = name;
    flag_ = true;
    error.clear();
    const orvantis::FileDescriptor folder(
        ::open(OBJECT_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return false;
    const bool taken = ::geteuid() == 0 ? take_as_root(folder.get(), error) : take(folder.get());
    if (!taken) {
        object_.reset(); // held by a live process, or not replaced: left as it is
        return false;
    }
    flag_ = false;
    owner_ = true;
    return true;
}

template <class CharType> bool limit_single_instance_impl_<CharType>::take(int folder)
{
    if (create_new(folder))
        return true;
    struct stat info;
    if (errno != EEXIST || !open_existing(folder, info) || !hold_lock())
        return false;
    if (info.st_uid == ::geteuid())
        return true; // left behind by an owner that ended: taken over
    // Another user's object left behind: replaced, so that it cannot keep the daemon from
    // ever starting (where the folder lets this user remove it). Its flock stays held until
    // the new object exists, so no other start takes it meanwhile.
    const orvantis::FileDescriptor left(object_.release());
    return ::unlinkat(folder, name_.c_str(), 0) == 0 && create_new(folder);
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::take_as_root(int folder,
                                                         boost::system::error_code& error)
{
    int last_error = EEXIST;
    for (int attempt = 0; attempt < REPLACE_ATTEMPTS; ++attempt) {
        if (create_new(folder))
            return true;
        if (errno != EEXIST)
            return false;
        struct stat info;
        if (::fstatat(folder, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return false;
            continue; // removed meanwhile
        }
        if (info.st_uid == 0) {
            // Root's own: only a live daemon of root holding it keeps this start out.
            struct stat opened;
            if (!open_existing(folder, opened))
                return false;
            if (!same_file(info, opened))
                continue; // replaced meanwhile: looked at again
            if (hold_lock())
                return true;
            object_.reset();
            if (opened_by_root_process(opened.st_dev, opened.st_ino))
                return false;
            // Anyone may open it to read and hold its flock: a holder of another user's
            // keeps root's daemon out no more than an object of theirs does.
        }
        // Whoever holds its flock: nothing of another user keeps root's daemon out.
        if (!remove_entry(folder, info) && errno != ENOENT)
            last_error = errno;
    }
    error = make_lock_replace_error(last_error);
    return false;
}

template <class CharType> bool limit_single_instance_impl_<CharType>::create_new(int folder)
{
    object_.reset(::openat(folder, name_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, CREATE_PERMISSIONS));
    if (!object_.valid())
        return false;
    if (!hold_lock()) {
        object_.reset(); // the other start that opened it holds it now
        return false;
    }
    if (::fchmod(object_.get(), LOCK_PERMISSIONS) != 0) {
        const int saved = errno;
        ::unlinkat(folder, name_.c_str(), 0);
        object_.reset();
        errno = saved;
        return false;
    }
    return true;
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::open_existing(int folder, struct stat& info)
{
    object_.reset(::openat(folder, name_.c_str(), OPEN_EXISTING));
    if (object_.valid() && ::fstat(object_.get(), &info) == 0 && S_ISREG(info.st_mode))
        return true;
    object_.reset();
    return false;
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::remove_entry(int folder, const struct stat& info)
{
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(folder, name_.c_str(), 0) == 0;
    if (::unlinkat(folder, name_.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    // Its entries are its owner's: the folder keeps them, under another name.
    return ::renameat2(folder, name_.c_str(), folder, aside_name(name_).c_str(),
                       RENAME_NOREPLACE) == 0;
}

template <class CharType> bool limit_single_instance_impl_<CharType>::hold_lock()
{
    int result;
    do
        result = ::flock(object_.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::names_held_object(int folder) const
{
    struct stat held, named;
    return object_.valid() && ::fstat(object_.get(), &held) == 0 &&
           ::fstatat(folder, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(held, named);
}

template <class CharType> void limit_single_instance_impl_<CharType>::release()
{
    // Once removed, the name may belong to a newer instance: it is never removed twice.
    if (owner_) {
        const orvantis::FileDescriptor folder(
            ::open(OBJECT_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid() && names_held_object(folder.get()))
            ::unlinkat(folder.get(), name_.c_str(), 0);
    }
    owner_ = false;
    flag_ = false;
}

template class limit_single_instance_impl_<char>;

} // namespace application
} // namespace boost
