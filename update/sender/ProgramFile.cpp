#include "sender/ProgramFile.hpp"

#include "util/FileDescriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {
namespace update {

namespace {

// The system reads this much of a file to tell how to run it.
const std::size_t HEAD_SIZE = 256;
// What a process's executable link ends with once its file was removed or replaced.
const std::string DELETED = " (deleted)";
// Where execvp looks when there is no PATH.
const char* const DEFAULT_PATH = "/bin:/usr/bin";

std::string base_name(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}
bool is_terminator(char c)
{
    return c == ' ' || c == '\t' || c == '\0';
}

bool fail(std::string& reason, const std::string& text)
{
    reason = text;
    return false;
}

// The first bytes of the regular file open at file (a descriptor of O_PATH), read through a
// descriptor of its own: what the path leads to is never opened again, so nothing but that
// file is read. Empty when it cannot be read.
std::string read_head(int file)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
    const FileDescriptor readable(::open(link, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!readable.valid())
        return std::string();
    char head[HEAD_SIZE];
    ssize_t length;
    do
        length = ::pread(readable.get(), head, sizeof head, 0);
    while (length < 0 && errno == EINTR);
    return length > 0 ? std::string(head, static_cast<std::size_t>(length)) : std::string();
}

// Where execvp finds name, looking through PATH.
bool find_in_path(const std::string& name, std::string& found)
{
    const char* const variable = std::getenv("PATH");
    const std::string path = variable ? variable : DEFAULT_PATH;
    std::string::size_type begin = 0;
    while (begin <= path.size()) {
        std::string::size_type end = path.find(':', begin);
        if (end == std::string::npos)
            end = path.size();
        // An empty entry is the working folder, which the daemon's starts do not depend on.
        if (end > begin) {
            const std::string candidate = path.substr(begin, end - begin) + "/" + name;
            struct stat info;
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
                return true;
            }
        }
        begin = end + 1;
    }
    return false;
}

} // namespace

ProgramFile::ProgramFile() : file_{0, 0}, script_(false), interpreter_{0, 0} {}

bool ProgramFile::is_clean_path(const std::string& path, std::string& reason)
{
    if (path.empty())
        return fail(reason, "the item names no program");
    if (path[0] != '/')
        return fail(reason, "program is not an absolute path");
    if (path.find('\0') != std::string::npos)
        return fail(reason, "program path holds a NUL byte"); // the system would read less
    std::string::size_type begin = 1;
    for (;;) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(begin, end - begin);
        if (name.empty() || name == "." || name == "..")
            return fail(reason, "program path has an empty, . or .. name");
        if (end == path.size())
            return true;
        begin = end + 1;
    }
}

bool ProgramFile::read(const std::string& path, std::string& reason)
{
    path_ = path;
    script_ = false;
    leading_words_.clear();
    if (!is_clean_path(path, reason))
        return false;
    if (path == "/proc" || path.compare(0, 6, "/proc/") == 0)
        return fail(reason, "program is under /proc");
    const FileDescriptor file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat info;
    if (!file.valid() || ::fstat(file.get(), &info) != 0)
        return fail(reason, std::string("program not found:") + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return fail(reason, "program is not a regular file");
    file_ = FileIdentity::of(info);
    struct stat self;
    if (::stat("/proc/self/exe", &self) == 0 && FileIdentity::of(self) == file_)
        return fail(reason, "program is the daemon itself");
    std::string interpreter, argument;
    if (!split_script_line(read_head(file.get()), interpreter, argument))
        return true;
    script_ = true;
    return find_interpreter(interpreter, argument, reason);
}

bool ProgramFile::split_script_line(const std::string& text, std::string& interpreter,
                                    std::string& argument)
{
    if (text.size() < 2 || text[0] != '#' || text[1] != '!')
        return false;
    // As the system sees it: the head of the file, and nothing after it.
    std::string head = text.substr(0, HEAD_SIZE);
    head.resize(HEAD_SIZE, '\0');
    std::string::size_type end = head.find('\n');
    if (end == std::string::npos) {
        // A line longer than the head may not cut the interpreter's name short.
        const std::string::size_type name = head.find_first_not_of(" \t", 2);
        if (name == std::string::npos || name >= HEAD_SIZE - 1 ||
            std::find_if(head.begin() + static_cast<long>(name), head.end() - 1, is_terminator) ==
                head.end() - 1)
            return false;
        end = HEAD_SIZE - 1;
    }
    while (end > 2 && is_space_or_tab(head[end - 1]))
        --end;
    std::string::size_type name = 2;
    while (name < end && is_space_or_tab(head[name]))
        ++name;
    if (name >= end)
        return false;
    std::string::size_type separator = name;
    while (separator < end && !is_terminator(head[separator]))
        ++separator;
    interpreter = head.substr(name, separator - name);
    if (interpreter.empty())
        return false;
    argument.clear();
    if (separator < end && head[separator] != '\0') {
        std::string::size_type begin = separator;
        while (begin < end && is_space_or_tab(head[begin]))
            ++begin;
        argument = head.substr(begin, end - begin);
        argument = argument.substr(0, argument.find('\0'));
    }
    return true;
}

bool ProgramFile::find_interpreter(const std::string& interpreter, const std::string& argument,
                                   std::string& reason)
{
    struct stat info;
    if (::stat(interpreter.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(reason, "interpreter of the program not found");
    if (base_name(interpreter) != "env") {
        interpreter_ = FileIdentity::of(info);
        leading_words_.push_back(interpreter);
        if (!argument.empty())
            leading_words_.push_back(argument);
        leading_words_.push_back(path_);
        return true;
    }
    // env runs the program that its one argument names, found as execvp finds it; options
    // and assignments would change what it runs.
    std::string found = argument;
    if (argument.empty() || argument[0] == '-' || argument.find('=') != std::string::npos ||
        (argument.find('/') == std::string::npos && !find_in_path(argument, found)) ||
        ::stat(found.c_str(), &info) != 0)
        return fail(reason, "interpreter of the program not found");
    interpreter_ = FileIdentity::of(info);
    leading_words_ = {argument, path_};
    return true;
}

bool ProgramFile::may_be_run_by(const FileIdentity& exe) const
{
    return exe == (script_ ? interpreter_ : file_);
}

bool ProgramFile::needs_start_name(const std::string& executable_link) const
{
    return !script_ && base_name(executable_link) != base_name(path_);
}

bool ProgramFile::may_count_start_name(mode_t executable_mode,
                                       const std::optional<std::string>& auxiliary_vector)
{
    if ((executable_mode & (S_ISUID | S_ISGID)) != 0 || !auxiliary_vector)
        return false;
    // Pairs of a type and a value, as the system's words, up to the pair of AT_NULL.
    const std::string& vector = *auxiliary_vector;
    unsigned long pair[2];
    for (std::size_t at = 0; at + sizeof pair <= vector.size(); at += sizeof pair) {
        std::memcpy(pair, vector.data() + at, sizeof pair);
        if (pair[0] == AT_NULL)
            return true;
        if (pair[0] == AT_SECURE && pair[1] != 0)
            return false;
    }
    return false;
}

bool ProgramFile::same_as(const ProgramFile& other) const
{
    return file_ == other.file_ && script_ == other.script_ &&
           (!script_ || (interpreter_ == other.interpreter_ &&
                         leading_words_ == other.leading_words_));
}

bool ProgramFile::runs_image(const ProcessImage& process) const
{
    // A file replaced while the process runs is another program now.
    return may_be_run_by(process.executable) && !ends_with(process.executable_link, DELETED);
}

bool ProgramFile::run_by(const ProcessImage& process) const
{
    if (!runs_image(process))
        return false;
    if (!script_) {
        const std::string name = base_name(path_);
        return base_name(process.executable_link) == name ||
               (process.start_name_counts && base_name(process.start_name) == name);
    }
    const std::vector<std::string>& words = process.command_line;
    return words.size() >= leading_words_.size() &&
           std::equal(leading_words_.begin(), leading_words_.end(), words.begin());
}

} // namespace update
} // namespace orvantis
