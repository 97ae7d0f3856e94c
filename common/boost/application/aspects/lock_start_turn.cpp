/*
 * Puts starts in sequence through a flock on a file in a root-only folder: the constructor locks
 * the file its name leads to, and the destructor unlinks it. The folder's descriptor stays open in
 * between, since each open, check and unlink of the file goes through it. Without a usable folder
 * or file the constructor returns with no turn and busy_ false.
 */
#include "boost/application/aspects/lock_start_turn.hpp"

#include "boost/application/aspects/lock_files.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boost {
namespace application {

namespace {

const char* const TURN_FOLDER = "/run";
// A turn lasts as long as a look at the lock and a walk of /proc: far less than this.
const std::chrono::seconds TURN_WAIT(3);
const std::chrono::milliseconds TURN_POLL(2);

} // namespace

lock_start_turn::lock_start_turn(const std::string& name) : file_(name + ".start"), busy_(false)
{
    if (!open_folder())
        return;
    const auto deadline = std::chrono::steady_clock::now() + TURN_WAIT;
    while (open_file()) {
        // The last holder may unlink the file between the open and the flock; a lock on that
        // removed inode excludes nobody, as the next start makes a new file under the name.
        if (wait_for_flock(deadline) && names_held_file())
            return;
        held_.reset(); // held by another start all along, or removed by it and made anew
        if (std::chrono::steady_clock::now() >= deadline) {
            busy_ = true;
            return;
        }
    }
}

lock_start_turn::~lock_start_turn()
{
    // The members close after this body, so the flock still covers the unlink.
    if (held_.valid() && names_held_file())
        ::unlinkat(folder_.get(), file_.c_str(), 0);
}

bool lock_start_turn::wait_for_flock(std::chrono::steady_clock::time_point deadline) const
{
    while (!take_flock(held_.get())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(TURN_POLL);
    }
    return true;
}

bool lock_start_turn::open_folder()
{
    folder_.reset(::open(TURN_FOLDER, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    // Mode 0755 passes, 0775 and 0777 fail: another writer could swap the file under its name.
    if (folder_.valid() && ::fstat(folder_.get(), &info) == 0 && info.st_uid == 0 &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    folder_.reset();
    return false;
}

bool lock_start_turn::open_file()
{
    held_.reset(::openat(folder_.get(), file_.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info;
    if (held_.valid() && ::fstat(held_.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == 0)
        return true;
    held_.reset();
    return false;
}

bool lock_start_turn::names_held_file() const
{
    struct stat held;
    return ::fstat(held_.get(), &held) == 0 && names_file(folder_.get(), file_, held);
}

} // namespace application
} // namespace boost
