#include "boost/application/aspects/limit_single_instance_impl.hpp"

#include "boost/application/aspects/lock_files.hpp"
#include "boost/application/aspects/lock_holders.hpp"
#include "boost/application/aspects/lock_replace_error.hpp"
#include "boost/application/aspects/lock_start_turn.hpp"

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
// Attempts of a start as root to take the lock, each time the name changed between its
// look and its step (another user put something there again, or removed it).
const int REPLACE_ATTEMPTS = 100;
// New private names tried when one is taken already.
const int CANDIDATE_ATTEMPTS = 8;
// Opens what is there only if it is no link, and never waits (a FIFO would, to read).
const int OPEN_EXISTING = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A hidden name beside the lock's, "." name "." kind "-" and 16 random hexadecimal digits:
// not one that anybody could have prepared.
std::string hidden_name(const std::string& name, const char* kind)
{
    std::random_device source;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%08x%08x", static_cast<unsigned>(source()),
                  static_cast<unsigned>(source()));
    return "." + name + "." + kind + suffix;
}

// Whether the regular file of root under entry, whose status is info, is held by a process
// of root: its flock held, and a process of root has it open.
bool held_by_root(int folder, const std::string& entry, const struct stat& info)
{
    orvantis::FileDescriptor opened(::openat(folder, entry.c_str(), OPEN_EXISTING));
    struct stat now;
    if (!opened.valid() || ::fstat(opened.get(), &now) != 0 || !same_file(info, now) ||
        take_flock(opened.get()))
        return false;
    opened.reset(); // this start's own descriptor does not count
    return opened_by_root_process(now.st_dev, now.st_ino);
}

// Removes entry (name's entry, or what came out of it), whose status is info: an empty
// folder too; a folder with entries is moved aside under a hidden name. False (errno set)
// when it stays.
bool remove_entry(int folder, const std::string& entry, const std::string& name,
                  const struct stat& info)
{
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(folder, entry.c_str(), 0) == 0;
    if (::unlinkat(folder, entry.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    // Its entries are its owner's: the folder keeps them, under another name.
    return ::renameat2(folder, entry.c_str(), folder, hidden_name(name, "moved").c_str(),
                       RENAME_NOREPLACE) == 0;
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
    const lock_start_turn turn(name_);
    if (turn.busy())
        return false;
    int last_error = EEXIST;
    for (int attempt = 0; attempt < REPLACE_ATTEMPTS; ++attempt) {
        const step result = look_as_root(folder);
        if (result != step::again) {
            remove_candidate(folder);
            return result == step::taken;
        }
        last_error = errno;
    }
    remove_candidate(folder);
    error = make_lock_replace_error(last_error);
    return false;
}

template <class CharType>
typename limit_single_instance_impl_<CharType>::step
limit_single_instance_impl_<CharType>::look_as_root(int folder)
{
    struct stat info;
    if (::fstatat(folder, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? move_in(folder, RENAME_NOREPLACE) : step::failed;
    if (S_ISREG(info.st_mode) && info.st_uid == 0) {
        const step own = look_at_roots_object(folder, info);
        if (own != step::replace)
            return own;
    }
    // Whoever holds its flock: nothing of another user keeps root's daemon out.
    return move_in(folder, RENAME_EXCHANGE);
}

template <class CharType>
typename limit_single_instance_impl_<CharType>::step
limit_single_instance_impl_<CharType>::look_at_roots_object(int folder, const struct stat& info)
{
    orvantis::FileDescriptor opened(::openat(folder, name_.c_str(), OPEN_EXISTING));
    struct stat now;
    if (!opened.valid())
        return errno == ENOENT || errno == ELOOP ? step::again : step::failed;
    if (::fstat(opened.get(), &now) != 0)
        return step::failed;
    if (!same_file(info, now))
        return step::again; // replaced meanwhile: looked at again
    if (take_flock(opened.get())) {
        if (!names_file(folder, name_, now))
            return step::again;
        // Left behind by a daemon of root that ended: taken over, the name never freed.
        remove_candidate(folder);
        object_ = std::move(opened);
        return step::taken;
    }
    opened.reset(); // this start's own descriptor does not count
    if (opened_by_root_process(now.st_dev, now.st_ino))
        return step::running;
    // Anyone may open it to read and hold its flock: a holder of another user's keeps
    // root's daemon out no more than an object of theirs does.
    return step::replace;
}

template <class CharType>
typename limit_single_instance_impl_<CharType>::step
limit_single_instance_impl_<CharType>::move_in(int folder, unsigned int flags)
{
    if (!make_candidate(folder))
        return step::failed;
    if (::renameat2(folder, candidate_.c_str(), folder, name_.c_str(), flags) != 0)
        return errno == EEXIST || errno == ENOENT ? step::again : step::failed;
    if (flags == RENAME_NOREPLACE) {
        candidate_.clear(); // under the name now
        return step::taken;
    }
    return settle_swapped(folder);
}

template <class CharType>
typename limit_single_instance_impl_<CharType>::step
limit_single_instance_impl_<CharType>::settle_swapped(int folder)
{
    struct stat info;
    if (::fstatat(folder, candidate_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(info.st_mode) && info.st_uid == 0 && held_by_root(folder, candidate_, info))
            return swap_back(folder);
        // Another user's entry, or root's object that no process of root holds. What cannot
        // be removed stays under the hidden name.
        remove_entry(folder, candidate_, name_, info);
    }
    candidate_.clear(); // (another user may remove what is theirs meanwhile)
    return step::taken;
}

template <class CharType>
typename limit_single_instance_impl_<CharType>::step
limit_single_instance_impl_<CharType>::swap_back(int folder)
{
    // Root's object held by root came out: only a start that takes no turn (without a
    // usable /run, or of an older version) can have put it there meanwhile, and won. It
    // goes back under the name; should the name have changed again in between, what came
    // back is not this start's and is left where it is.
    if (::renameat2(folder, candidate_.c_str(), folder, name_.c_str(), RENAME_EXCHANGE) != 0 &&
        errno == ENOENT)
        ::renameat2(folder, candidate_.c_str(), folder, name_.c_str(), RENAME_NOREPLACE);
    if (names_held_object(folder, candidate_))
        return step::running; // back: the private name is removed
    candidate_.clear();
    return step::running;
}

template <class CharType> bool limit_single_instance_impl_<CharType>::make_candidate(int folder)
{
    if (!candidate_.empty())
        return true;
    for (int attempt = 0; attempt < CANDIDATE_ATTEMPTS; ++attempt) {
        const string_type name = hidden_name(name_, "new");
        object_.reset(::openat(folder, name.c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               CREATE_PERMISSIONS));
        if (!object_.valid()) {
            if (errno == EEXIST)
                continue; // prepared by somebody: another name
            return false;
        }
        candidate_ = name;
        if (hold_lock() && ::fchmod(object_.get(), LOCK_PERMISSIONS) == 0)
            return true;
        remove_candidate(folder);
        return false;
    }
    return false;
}

template <class CharType> void limit_single_instance_impl_<CharType>::remove_candidate(int folder)
{
    if (!candidate_.empty() && names_held_object(folder, candidate_))
        ::unlinkat(folder, candidate_.c_str(), 0);
    candidate_.clear();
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

template <class CharType> bool limit_single_instance_impl_<CharType>::hold_lock()
{
    return take_flock(object_.get());
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::names_held_object(int folder,
                                                              const string_type& entry) const
{
    struct stat held;
    return object_.valid() && ::fstat(object_.get(), &held) == 0 && names_file(folder, entry, held);
}

template <class CharType> void limit_single_instance_impl_<CharType>::release()
{
    // Once removed, the name may belong to a newer instance: it is never removed twice.
    if (owner_) {
        const orvantis::FileDescriptor folder(
            ::open(OBJECT_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid() && names_held_object(folder.get(), name_))
            ::unlinkat(folder.get(), name_.c_str(), 0);
    }
    owner_ = false;
    flag_ = false;
}

template class limit_single_instance_impl_<char>;

} // namespace application
} // namespace boost
