#include "sender/ProcessFolder.hpp"

#include "util/ProcessUsers.hpp"
#include "util/TrustedExecutable.hpp"

#include <algorithm>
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
// Enough of "stat", "status" and "cgroup" for what is read of them.
const std::size_t STAT_SIZE = 2048;
const std::size_t STATUS_SIZE = 8192;
const std::size_t CGROUP_SIZE = 8192;
// Where the control groups are mounted.
const char CGROUP_ROOT[] = "/sys/fs/cgroup";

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

// The number after "<name>:" at the start of a line of a status text.
bool status_number(const std::string& status, const char* name, std::uint64_t& number)
{
    const std::string key = std::string("\n") + name + ":";
    const std::string::size_type at = ("\n" + status).find(key);
    if (at == std::string::npos)
        return false;
    const char* const value = status.c_str() + at + key.size() - 1;
    char* end = nullptr;
    errno = 0;
    number = std::strtoull(value, &end, 10);
    return end != value && errno == 0;
}

// The first line of a file of the control groups' folder, empty when it cannot be read.
std::string cgroup_file(const std::string& group, const char* name)
{
    const std::string path = std::string(CGROUP_ROOT) + group + "/" + name;
    std::string text;
    if (!read_file(AT_FDCWD, path.c_str(), 256, text))
        return std::string();
    return text;
}

// Whether the control group of one line of /proc/<pid>/cgroup is frozen: "0::<path>" of the
// unified hierarchy, or "<n>:freezer:<path>" of the older one. A path that leads up out of
// the folder is taken for none.
bool group_line_frozen(const std::string& line)
{
    const std::string::size_type first = line.find(':');
    const std::string::size_type second =
        first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (group.empty() || group[0] != '/' || group.find("/..") != std::string::npos)
        return false;
    if (controllers.empty())
        return cgroup_file(group, "cgroup.events").find("frozen 1") != std::string::npos;
    if (controllers == "freezer") {
        const std::string state = cgroup_file("/freezer" + group, "freezer.state");
        return state.compare(0, 6, "FROZEN") == 0 || state.compare(0, 8, "FREEZING") == 0;
    }
    return false;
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

bool ProcessFolder::read_users(uid_t& real, uid_t& effective) const
{
    return read_process_users(folder_.get(), real, effective);
}

bool ProcessFolder::read_executable(struct stat& info, std::string& link) const
{
    if (::fstatat(folder_.get(), "exe", &info, 0) != 0)
        return false;
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(folder_.get(), "exe", text, sizeof text);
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
    const FileDescriptor folder(::openat(folder_.get(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    return !name.empty() && folder.valid() && ::fstatat(folder.get(), name.c_str(), &info, 0) == 0 &&
           FileIdentity::of(info) == file;
}

void ProcessFolder::read_start_name(mode_t executable_mode, ProcessImage& image) const
{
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
    if (read_file(folder_.get(), "auxv", AUXILIARY_VECTOR_SIZE, vector))
        auxiliary = vector;
    image.start_name_counts = ProgramFile::may_count_start_name(executable_mode, auxiliary);
}

bool ProcessFolder::read_text(const char* name, std::size_t limit, std::string& text) const
{
    return read_file(folder_.get(), name, limit, text) && !text.empty();
}

bool ProcessFolder::read_image(const std::vector<const ProgramFile*>& programs,
                               ProcessImage& image) const
{
    struct stat info;
    if (!read_executable(info, image.executable_link))
        return false;
    image.executable = FileIdentity::of(info);
    const bool scripts =
        std::any_of(programs.begin(), programs.end(),
                    [](const ProgramFile* program) { return program->is_script(); });
    const bool start_name =
        std::any_of(programs.begin(), programs.end(), [&](const ProgramFile* program) {
            return program->needs_start_name(image.executable_link);
        });
    // A command line that cannot be read leaves it empty, which runs no script.
    if (scripts)
        read_command_line(image.command_line);
    if (start_name)
        read_start_name(info.st_mode, image);
    return true;
}

bool ProcessFolder::read_stat(ProcessStat& stat) const
{
    std::string text;
    if (!read_text("stat", STAT_SIZE, text))
        return false;
    // The name in parentheses may hold anything, parentheses and blanks too.
    const std::string::size_type close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::vector<std::string> fields;
    std::string::size_type at = close + 1;
    while (fields.size() < 13) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string::npos)
            return false;
        const std::string::size_type end = text.find(' ', at);
        fields.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    // From the state on: state, parent, group, session, ..., user time (12th), system time.
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    stat.group = static_cast<pid_t>(std::strtol(fields[2].c_str(), nullptr, 10));
    stat.session = static_cast<pid_t>(std::strtol(fields[3].c_str(), nullptr, 10));
    stat.cpu_ticks = std::strtoull(fields[11].c_str(), nullptr, 10) +
                     std::strtoull(fields[12].c_str(), nullptr, 10);
    return true;
}

bool ProcessFolder::read_tracer(pid_t& tracer) const
{
    std::string status;
    std::uint64_t number = 0;
    if (!read_text("status", STATUS_SIZE, status) || !status_number(status, "TracerPid", number))
        return false;
    tracer = static_cast<pid_t>(number);
    return true;
}

bool ProcessFolder::read_voluntary_switches(std::size_t thread_limit, std::uint64_t& switches) const
{
    const int folder = ::openat(folder_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const threads = folder < 0 ? nullptr : ::fdopendir(folder);
    if (!threads) {
        if (folder >= 0)
            ::close(folder);
        return false;
    }
    switches = 0;
    std::size_t read = 0;
    bool whole = true;
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::uint64_t count = 0;
        std::string status;
        const std::string name = std::string(entry->d_name) + "/status";
        if (++read > thread_limit ||
            !read_file(::dirfd(threads), name.c_str(), STATUS_SIZE, status) ||
            !status_number(status, "voluntary_ctxt_switches", count)) {
            whole = false;
            break;
        }
        switches += count;
    }
    ::closedir(threads);
    return whole && read > 0;
}

bool ProcessFolder::in_frozen_cgroup() const
{
    std::string text;
    if (!read_text("cgroup", CGROUP_SIZE, text))
        return false;
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (group_line_frozen(text.substr(begin, end - begin)))
            return true;
        begin = end + 1;
    }
    return false;
}

std::unique_ptr<ProcessFolder> ProcessFolder::reopen() const
{
    return std::unique_ptr<ProcessFolder>(new ProcessFolder(folder_.get(), "."));
}

ProcessFolder::Scan ProcessFolder::next_socket(Clock::time_point deadline, ino_t& inode)
{
    if (descriptors_read_)
        return END;
    if (!descriptors_) {
        const int folder = ::openat(folder_.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        descriptors_ = folder < 0 ? nullptr : ::fdopendir(folder);
        if (!descriptors_) {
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
        if (length <= 0)
            continue;
        link[length] = '\0';
        if (std::strncmp(link, SOCKET_LINK, sizeof SOCKET_LINK - 1) != 0)
            continue;
        inode = std::strtoull(link + sizeof SOCKET_LINK - 1, nullptr, 10);
        return SOCKET;
    }
    return PAUSED;
}

ProcessFolder::Scan ProcessFolder::find_socket(Clock::time_point deadline,
                                               const std::vector<ino_t>& sockets, ino_t& inode)
{
    for (;;) {
        const Scan scan = next_socket(deadline, inode);
        if (scan != SOCKET)
            return scan;
        if (std::binary_search(sockets.begin(), sockets.end(), inode))
            return SOCKET;
        if (Clock::now() >= deadline)
            return PAUSED;
    }
}

} // namespace update
} // namespace orvantis
