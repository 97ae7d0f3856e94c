/*
 * Writes a file beside its target and renames it into place in one step, so a reader of the target
 * sees the old file or the whole new one. The members record what is left to clean up: descriptor_
 * is -1 once closed, and temporary_ is empty once there is no name to remove. discard relies on
 * both, which lets create, commit and the destructor call it in any state.
 */
#include "package/PartialFile.hpp"

#include "util/FileUtil.hpp"
#include "util/StringUtil.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int CREATE_ATTEMPTS = 100;

unsigned next_number()
{
    // Shared by the threads of the process; with the process id it keeps their names apart.
    static std::atomic<unsigned> number(0);
    return ++number;
}

} // namespace

PartialFile::~PartialFile()
{
    discard();
}

bool PartialFile::create(int directory, const std::string& target)
{
    discard();
    for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
        const std::string name =
            orvantis::format_text(".unzip-%d-%u.part", static_cast<int>(::getpid()), next_number());
        const int descriptor = ::openat(directory, name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            directory_ = directory;
            descriptor_ = descriptor;
            temporary_ = name;
            target_ = target;
            return true;
        }
        // Only a taken name is worth another number.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool PartialFile::write(const char* data, std::size_t size)
{
    return orvantis::write_all(descriptor_, data, size);
}

bool PartialFile::commit(mode_t mode)
{
    if (descriptor_ < 0)
        return false;
    bool done = ::fchmod(descriptor_, mode) == 0;
    // close stands before done so that it runs even when fchmod failed; its own failure prevents
    // the rename.
    done = ::close(descriptor_) == 0 && done;
    descriptor_ = -1;
    done = done && ::renameat(directory_, temporary_.c_str(), directory_, target_.c_str()) == 0;
    if (done)
        temporary_.clear();
    discard();
    return done;
}

void PartialFile::discard()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    if (!temporary_.empty())
        ::unlinkat(directory_, temporary_.c_str(), 0);
    temporary_.clear();
}
