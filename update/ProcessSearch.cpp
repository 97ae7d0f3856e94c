#include "ProcessSearch.hpp"

#include "util/FileDescriptor.hpp"
#include "util/ProcessUsers.hpp"
#include "util/TrustedExecutable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {
namespace update {

namespace {

// Enough of a command line for the interpreter, its argument and the script's path.
const std::size_t COMMAND_LINE_SIZE = 8192;
// More than any system's auxiliary vector.
const std::size_t AUXILIARY_VECTOR_SIZE = 4096;
const char SOCKET_LINK[] = "socket:[";

bool is_number(const char* name)
{
    if (*name < '1' || *name > '9')
        return false;
    while (*name >= '0' && *name <= '9')
        ++name;
    return *name == '\0';
}

// Up to limit bytes of the file name in the folder open at folder; false when it cannot be
// opened.
bool read_file(int folder, const char* name, std::size_t limit, std::string& text)
{
    const FileDescriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return false;
    text.resize(limit);
    std::size_t length = 0;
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

// Whether the real and effective user of the process are each root or the daemon's user.
bool runs_as_trusted_users(int process)
{
    uid_t real = 0, effective = 0;
    return read_process_users(process, real, effective) && is_trusted_owner(real) &&
           is_trusted_owner(effective);
}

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

// The name the process was started under: its first argument, whole; false when its command
// line cannot be read or does not hold the whole name.
bool read_start_name(int process, std::string& name)
{
    std::string text;
    if (!read_file(process, "cmdline", COMMAND_LINE_SIZE, text))
        return false;
    const std::string::size_type end = text.find('\0');
    if (end == std::string::npos)
        return false;
    name = text.substr(0, end);
    return true;
}

// The bytes of the process's auxiliary vector; none when it cannot be read.
std::optional<std::string> read_auxiliary_vector(int process)
{
    std::string text;
    if (!read_file(process, "auxv", AUXILIARY_VECTOR_SIZE, text))
        return std::nullopt;
    return text;
}

// The name the process was started under and whether it may count, for an executable of
// mode executable_mode.
void read_start(int process, mode_t executable_mode, ProcessImage& image)
{
    image.start_name_counts =
        read_start_name(process, image.start_name) &&
        ProgramFile::may_count_start_name(executable_mode, read_auxiliary_vector(process));
}

// Whether the process runs the program: its executable first, its command line when the
// program is a script, the name it was started under when that of its executable is not
// the program's.
bool runs(int process, const ProgramFile& program)
{
    struct stat info;
    ProcessImage image;
    if (::fstatat(process, "exe", &info, 0) != 0)
        return false;
    image.executable = FileIdentity::of(info);
    if (!program.may_be_run_by(image.executable))
        return false;
    char link[PATH_MAX];
    const ssize_t length = ::readlinkat(process, "exe", link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link)
        return false;
    image.executable_link.assign(link, static_cast<std::size_t>(length));
    if (program.is_script()) {
        std::string text;
        if (!read_file(process, "cmdline", COMMAND_LINE_SIZE, text))
            return false;
        split_command_line(text, image.command_line);
    } else if (program.needs_start_name(image.executable_link)) {
        read_start(process, info.st_mode, image);
    }
    return program.run_by(image);
}

// Whether one of the process's descriptors is one of the sockets, sorted.
bool holds_socket(int process, const std::vector<ino_t>& sockets)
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
        char link[64];
        const ssize_t length = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof link - 1);
        if (length <= 0)
            continue;
        link[length] = '\0';
        if (std::strncmp(link, SOCKET_LINK, sizeof SOCKET_LINK - 1) != 0)
            continue;
        const ino_t inode = std::strtoull(link + sizeof SOCKET_LINK - 1, nullptr, 10);
        if (std::binary_search(sockets.begin(), sockets.end(), inode)) {
            found = true;
            break;
        }
    }
    ::closedir(folder);
    return found;
}

// Whether the process of the folder name in /proc may run the program, as two cheap looks
// tell: the owner of its folder, then its executable. Neither is the verdict: the process
// may be another by the time its folder is opened.
bool may_be_of(int processes, const char* name, const ProgramFile& program)
{
    struct stat info;
    if (::fstatat(processes, name, &info, 0) != 0 || !is_trusted_owner(info.st_uid))
        return false;
    const std::string executable = std::string(name) + "/exe";
    return ::fstatat(processes, executable.c_str(), &info, 0) == 0 &&
           program.may_be_run_by(FileIdentity::of(info));
}

// The verdict on the process of the folder name, every read through one descriptor of its
// folder: its owner, its user ids, its executable, its descriptors.
bool is_of(int processes, const char* name, const ProgramFile& program,
           const std::vector<ino_t>& sockets)
{
    const FileDescriptor process(::openat(processes, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat owner;
    return process.valid() && ::fstat(process.get(), &owner) == 0 &&
           is_trusted_owner(owner.st_uid) && runs_as_trusted_users(process.get()) &&
           runs(process.get(), program) && holds_socket(process.get(), sockets);
}

} // namespace

bool ProcessSearch::find(const ProgramFile& program, const std::vector<ino_t>& sockets,
                         std::string& reason)
{
    std::vector<ino_t> sorted = sockets;
    std::sort(sorted.begin(), sorted.end());
    DIR* const processes = ::opendir("/proc");
    if (!processes) {
        reason = std::string("processes unreadable:") + std::strerror(errno);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(processes)) {
        if (is_number(entry->d_name) && may_be_of(::dirfd(processes), entry->d_name, program) &&
            is_of(::dirfd(processes), entry->d_name, program, sorted)) {
            found = true;
            break;
        }
    }
    ::closedir(processes);
    if (!found)
        reason = "no process of the program";
    return found;
}

bool ProcessSearch::runs_program(const std::string& path, const std::vector<ino_t>& sockets,
                                 std::string& reason)
{
    ProgramFile program;
    return program.read(path, reason) && find(program, sockets, reason);
}

} // namespace update
} // namespace orvantis
