#include "util/TrustedExecutable.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {

namespace {

// Symbolic links followed on one path at the most, as the system follows them.
const int LINK_LIMIT = 40;

// The path's names, last first, so that the next one to walk is at the back.
void push_names(const std::string& path, std::vector<std::string>& names)
{
    std::vector<std::string> forward;
    std::string::size_type begin = 0;
    while (begin <= path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        if (end > begin)
            forward.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    names.insert(names.end(), forward.rbegin(), forward.rend());
}

std::string parent_of(const std::string& folder)
{
    const std::string::size_type slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Whether an entry reached by the walk may be trusted; reason tells why not.
bool trusted_entry(const std::string& path, const struct stat& info, std::string& reason)
{
    if (!is_trusted_owner(info.st_uid)) {
        reason = path + ": owned by another user";
        return false;
    }
    if (S_ISLNK(info.st_mode))
        return true; // a link's own mode means nothing; its folder was checked
    const bool writable = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool sticky_root_folder =
        S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
    if (writable && !sticky_root_folder) {
        reason = path + ": writable by group or others";
        return false;
    }
    return true;
}

bool read_entry(const std::string& path, struct stat& info, std::string& reason)
{
    if (::lstat(path.c_str(), &info) == 0)
        return true;
    reason = path + ": " + std::strerror(errno);
    return false;
}

bool read_link(const std::string& path, std::string& target, std::string& reason)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        reason = path + ": unreadable link";
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// What a walk must end at.
enum class End { file, folder, work_folder };

// The end of a walk: the entry at the end of the path, which must be of the kind wanted.
bool wanted_end(const std::string& path, const struct stat& info, End end, std::string& reason)
{
    if (end == End::work_folder)
        return is_closed_folder(info, path, reason);
    if (end == End::folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))
        return true;
    reason = path + (end == End::folder ? ": not a folder" : ": not a regular file");
    return false;
}

// Walks path from "/", following every link, and checks each entry on the way and the
// one it ends at, which must be what end says.
bool is_trusted_path(const std::string& path, End end, std::string& reason)
{
    if (path.empty() || path[0] != '/') {
        reason = path + ": not an absolute path";
        return false;
    }
    struct stat info;
    std::string current = "/"; // every folder on the way to it has been checked
    if (!read_entry(current, info, reason) || !trusted_entry(current, info, reason))
        return false;
    std::vector<std::string> names;
    push_names(path, names);
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.back();
        names.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            current = parent_of(current);
            continue;
        }
        const std::string next = join(current, name);
        if (!read_entry(next, info, reason) || !trusted_entry(next, info, reason))
            return false;
        if (S_ISLNK(info.st_mode)) {
            std::string target;
            if (++links > LINK_LIMIT) {
                reason = path + ": too many symbolic links";
                return false;
            }
            if (!read_link(next, target, reason))
                return false;
            if (!target.empty() && target[0] == '/')
                current = "/";
            push_names(target, names);
            continue;
        }
        if (names.empty())
            return wanted_end(next, info, end, reason);
        if (!S_ISDIR(info.st_mode)) {
            reason = next + ": not a folder";
            return false;
        }
        current = next;
    }
    // The path ends at the folder reached last ("/", or one that ".." led back to).
    if (!read_entry(current, info, reason))
        return false;
    return wanted_end(end == End::file ? path : current, info, end, reason);
}

} // namespace

bool is_trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool is_trusted_executable(const std::string& path, std::string& reason)
{
    return is_trusted_path(path, End::file, reason);
}

bool is_trusted_folder(const std::string& path, std::string& reason)
{
    return is_trusted_path(path, End::folder, reason);
}

bool is_work_folder(const std::string& path, std::string& reason)
{
    return is_trusted_path(path, End::work_folder, reason);
}

bool is_closed_folder(const struct stat& info, const std::string& path, std::string& reason)
{
    if (!S_ISDIR(info.st_mode))
        reason = path + ": not a folder";
    else if (!is_trusted_owner(info.st_uid))
        reason = path + ": owned by another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = path + ": writable by group or others";
    else
        return true;
    return false;
}

} // namespace orvantis
