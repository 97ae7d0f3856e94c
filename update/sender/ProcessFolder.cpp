/*
 * Reads what /proc tells of one process: its users, its executable, its arguments and the sockets
 * it holds. The reads start from folder_, which the constructor opens, so valid() is to be asked
 * first. Only next_socket keeps state between calls: it opens the descriptor folder when first
 * called, goes on where the last call stopped, and closes the stream after the last entry, from
 * when on it answers END.
 */
#include "sender/ProcessFolder.hpp"

#include "util/ProcessUsers.hpp"
#include "util/TrustedExecutable.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace orvantis {
namespace update {

namespace {

// Enough of a command line for the interpreter, its argument and the script's path.
const std::size_t COMMAND_LINE_SIZE = 8192;
// More than any system's auxiliary vector.
const std::size_t AUXILIARY_VECTOR_SIZE = 4096;
const char SOCKET_LINK[] = "socket:[";

// Up to limit bytes of the file name in the folder open at folder; false when it cannot be
// opened.
bool read_file(int folder, const char* name, std::size_t limit, std::string& text)
{
    const FileDescriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return false;
    text.resize(limit);
    std::size_t length = 0;
    // One read may return less than was asked for, so the loop goes on until the limit is reached
    // or a read gives nothing.
    while (length < limit) {
        const ssize_t got = ::read(file.get(), &text[length], limit - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    text.resize(length);
    return true;
}

// Each zero byte ends a word: "a", zero, zero, "b", zero gives "a", an empty word and "b". A last
// word without its zero, as in a text cut at the limit, is kept as far as it goes.
void split_command_line(const std::string& text, std::vector<std::string>& words)
{
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\0', begin);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

} // namespace

ProcessFolder::ProcessFolder(int processes, const char* name)
    : folder_(::openat(processes, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      descriptors_(nullptr), descriptors_read_(false)
{
}

ProcessFolder::~ProcessFolder()
{
    if (descriptors_)
        ::closedir(descriptors_);
}

bool ProcessFolder::runs_as_trusted_users() const
{
    struct stat owner;
    uid_t real = 0, effective = 0;
    return ::fstat(folder_.get(), &owner) == 0 && is_trusted_owner(owner.st_uid) &&
           read_process_users(folder_.get(), real, effective) && is_trusted_owner(real) &&
           is_trusted_owner(effective);
}

bool ProcessFolder::read_executable(struct stat& info, std::string& link) const
{
    if (::fstatat(folder_.get(), "exe", &info, 0) != 0)
        return false;
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(folder_.get(), "exe", text, sizeof text);
    // readlinkat neither ends the text with a zero nor tells that it was cut, so a buffer filled
    // to the brim counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
        return false;
    link.assign(text, static_cast<std::size_t>(length));
    return true;
}

bool ProcessFolder::read_command_line(std::vector<std::string>& words) const
{
    std::string text;
    if (!read_file(folder_.get(), "cmdline", COMMAND_LINE_SIZE, text))
        return false;
    words.clear();
    split_command_line(text, words);
    return true;
}

bool ProcessFolder::names_file(const std::string& name, const FileIdentity& file) const
{
    // O_PATH is enough for a folder that only serves as the starting point of fstatat. An absolute
    // name ignores that starting point.
    const FileDescriptor folder(::openat(folder_.get(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    return !name.empty() && folder.valid() && ::fstatat(folder.get(), name.c_str(), &info, 0) == 0 &&
           FileIdentity::of(info) == file;
}

void ProcessFolder::read_start_name(mode_t executable_mode, ProcessImage& image) const
{
    // Cleared first, so that every early return leaves a start name that does not count.
    image.start_name_counts = false;
    std::string text;
    if (!read_file(folder_.get(), "cmdline", COMMAND_LINE_SIZE, text))
        return;
    // The first argument, whole: a name that does not end within what was read is none.
    const std::string::size_type end = text.find('\0');
    if (end == std::string::npos)
        return;
    image.start_name = text.substr(0, end);
    std::string vector;
    std::optional<std::string> auxiliary;
    // A vector that cannot be read is passed on as no value, which differs from one that was read
    // and is empty.
    if (read_file(folder_.get(), "auxv", AUXILIARY_VECTOR_SIZE, vector))
        auxiliary = vector;
    image.start_name_counts = ProgramFile::may_count_start_name(executable_mode, auxiliary);
}

ProcessFolder::Scan ProcessFolder::next_socket(Clock::time_point deadline, ino_t& inode)
{
    if (descriptors_read_)
        return END;
    if (!descriptors_) {
        const int folder = ::openat(folder_.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        descriptors_ = folder < 0 ? nullptr : ::fdopendir(folder);
        if (!descriptors_) {
            // fdopendir takes over the descriptor only when it succeeds; after a failure it must
            // be closed here.
            if (folder >= 0)
                ::close(folder);
            descriptors_read_ = true;
            return END;
        }
    }
    // One descriptor at least, whatever the time: every look makes progress.
    for (bool first = true; first || Clock::now() < deadline; first = false) {
        const dirent* entry = ::readdir(descriptors_);
        if (!entry) {
            descriptors_read_ = true;
            ::closedir(descriptors_);
            descriptors_ = nullptr;
            return END;
        }
        char link[64];
        const ssize_t length =
            ::readlinkat(::dirfd(descriptors_), entry->d_name, link, sizeof link - 1);
        // The entries "." and ".." are no links, and a descriptor may have been closed since it
        // was listed; both are passed over.
        if (length <= 0)
            continue;
        link[length] = '\0';
        // sizeof counts the closing zero of the array, so one less compares the prefix alone.
        if (std::strncmp(link, SOCKET_LINK, sizeof SOCKET_LINK - 1) != 0)
            continue;
        // From "socket:[12345]" the number 12345 is read, and strtoull stops at the bracket.
        inode = std::strtoull(link + sizeof SOCKET_LINK - 1, nullptr, 10);
        return SOCKET;
    }
    // The stream stays open at its place, so the next call goes on with the entry after the last
    // one looked at.
    return PAUSED;
}

} // namespace update
} // namespace orvantis
