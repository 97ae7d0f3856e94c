#include "util/FileUtil.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/FileDescriptor.hpp"
#include "util/StringUtil.hpp"
#include "util/TrustedExecutable.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {

namespace fs = boost::filesystem;

bool write_all(int descriptor, const char* data, std::size_t left)
{
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

namespace {

const int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// The most bytes that one sendfile call is asked to copy.
const std::size_t SENDFILE_PIECE = std::size_t(1) << 30;

std::string error_text()
{
    return std::strerror(errno);
}

// Opens the entry name of folder as a folder, never through a symbolic link.
FileDescriptor open_folder_at(int folder, const char* name)
{
    return FileDescriptor(::openat(folder, name, OPEN_FOLDER | O_NOFOLLOW));
}

// The names of the entries of the open folder but "." and ".."; false when the folder
// cannot be listed.
bool list_entries(int folder, std::vector<std::string>& names)
{
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const bool listed = errno == 0;
    ::closedir(listing);
    return listed;
}

// Calls visit(name) for every entry of the open folder but "." and ".."; false when the
// folder cannot be listed. The listing is closed before the first visit, so that a walk
// holds only the descriptors of the folders it is in.
template <class Visit> bool for_each_entry(int folder, Visit visit)
{
    std::vector<std::string> names;
    const bool listed = list_entries(folder, names);
    const int saved_errno = errno;
    if (listed)
        for (const std::string& name : names)
            visit(name);
    errno = saved_errno;
    return listed;
}

// The text of a failure to enter a folder at depth beyond FOLDER_DEPTH_LIMIT.
std::string too_deep()
{
    return "nested more than " + std::to_string(FOLDER_DEPTH_LIMIT) + " folders deep";
}

// Removes the files below the open folder shown as path, depth folders below the top,
// every call relative to a folder descriptor, so that no link planted meanwhile is ever
// followed.
bool remove_files_below(int folder, const fs::path& path, int depth)
{
    bool removed = true;
    const bool listed = for_each_entry(folder, [&](const std::string& name) {
        struct stat info;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            removed = false;
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            if (depth >= FOLDER_DEPTH_LIMIT) {
                log_error("List folder failed:", outside(path / name), ",info:", too_deep());
                removed = false;
                return;
            }
            const FileDescriptor below = open_folder_at(folder, name.c_str());
            if (below.valid()) {
                removed = remove_files_below(below.get(), path / name, depth + 1) && removed;
            } else {
                log_error("List folder failed:", outside(path / name), ",info:", error_text());
                removed = false;
            }
        } else if ((S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) &&
                   ::unlinkat(folder, name.c_str(), 0) != 0) {
            log_error("Remove file failed:", outside((path / name).string() + ": " + error_text()));
            removed = false;
        }
    });
    if (!listed) {
        log_error("List folder failed:", outside(path), ",info:", error_text());
        return false;
    }
    return removed;
}

// The first entry below the open folder shown as path, depth folders below the top, that
// is no folder, or a folder that cannot be looked into and why; "" when there is none.
std::string first_non_folder_below(int folder, const fs::path& path, int depth)
{
    std::string found;
    const bool listed = for_each_entry(folder, [&](const std::string& name) {
        struct stat info;
        if (!found.empty())
            return;
        const fs::path entry = path / name;
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            found = entry.string() + ": " + error_text();
        else if (!S_ISDIR(info.st_mode))
            found = entry.string();
        else if (depth >= FOLDER_DEPTH_LIMIT)
            found = entry.string() + ": " + too_deep();
        else {
            const FileDescriptor below = open_folder_at(folder, name.c_str());
            found = below.valid() ? first_non_folder_below(below.get(), entry, depth + 1)
                                  : entry.string() + ": " + error_text();
        }
    });
    if (!listed)
        return path.string() + ": " + error_text();
    return found;
}

// Opens the top folder of a copy, creating the destination (one level) when nothing is
// there; logs and gives an invalid descriptor on failure.
FileDescriptor open_copy_source(const fs::path& source)
{
    FileDescriptor folder(::open(source.c_str(), OPEN_FOLDER));
    if (!folder.valid())
        log_error("copy filed,due to source dir not exist:", source);
    return folder;
}

FileDescriptor open_copy_destination(const fs::path& destination)
{
    if (::mkdir(destination.c_str(), 0777) != 0 && errno != EEXIST) {
        if (errno == ENOENT)
            log_error("create directory failed:", destination.string() + ": " + error_text());
        else
            log_error("copy filed,due to create dest dir failed:", destination);
        return FileDescriptor();
    }
    FileDescriptor folder(::open(destination.c_str(), OPEN_FOLDER));
    if (!folder.valid())
        log_error("create directory failed:", destination.string() + ": " + error_text());
    return folder;
}

bool copy_failed(const fs::path& path, const std::string& why)
{
    log_error("copy failed:", outside(path.string() + ": " + why));
    return false;
}

// Removes what stands at name in folder unless it is a folder; true when nothing is left.
bool clear_non_folder(int folder, const char* name)
{
    struct stat info;
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return !S_ISDIR(info.st_mode) && ::unlinkat(folder, name, 0) == 0;
}

bool copy_through_buffer(int from, int to)
{
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        if (!write_all(to, buffer.data(), static_cast<std::size_t>(got)))
            return false;
    }
}

// A copy's temporary file: this prefix, eight hexadecimal digits and ".tmp".
const char COPY_TEMPORARY_PREFIX[] = ".update-copy-";
const int COPY_TEMPORARY_ATTEMPTS = 100;

// Creates a new, empty temporary file of a copy in the open folder, never through a link;
// its name in name.
FileDescriptor create_copy_temporary(int folder, std::string& name)
{
    for (int attempt = 0; attempt < COPY_TEMPORARY_ATTEMPTS; ++attempt) {
        boost::system::error_code error;
        name = fs::unique_path(std::string(COPY_TEMPORARY_PREFIX) + "%%%%%%%%.tmp", error).string();
        if (error) {
            errno = error.value();
            return FileDescriptor();
        }
        FileDescriptor file(::openat(folder, name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.valid() || errno != EEXIST)
            return file;
    }
    return FileDescriptor();
}

// The kernel copies from file to file, so no buffer of the daemon's is filled: the pages
// of a buffer on the stack would stay resident for the rest of the run. A file that
// sendfile cannot read is copied through a buffer on the heap.
bool copy_bytes(int from, int to)
{
    bool copied_any = false;
    for (;;) {
        const ssize_t sent = ::sendfile(to, from, nullptr, SENDFILE_PIECE);
        if (sent > 0) {
            copied_any = true;
            continue;
        }
        if (sent == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (!copied_any && (errno == EINVAL || errno == ENOSYS))
            return copy_through_buffer(from, to);
        return false;
    }
}

// A new file in place of whatever file or link stands there: written whole under a
// temporary name and renamed over it, so that the old file stays until the new one is
// complete (a copy killed half-way leaves either, never a cut one), a link planted
// meanwhile is replaced instead of being written through, and a hard link to another file
// is never written into.
bool copy_file_at(int source, int destination, const std::string& name, const struct stat& info,
                  const fs::path& target)
{
    const FileDescriptor from(::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid())
        return copy_failed(target, error_text());
    std::string temporary;
    FileDescriptor to = create_copy_temporary(destination, temporary);
    if (!to.valid())
        return copy_failed(target, error_text());
    bool copied = copy_bytes(from.get(), to.get()) && ::fchmod(to.get(), info.st_mode & 07777) == 0;
    copied = ::close(to.release()) == 0 && copied;
    if (copied && ::renameat(destination, temporary.c_str(), destination, name.c_str()) == 0)
        return true;
    const std::string why = error_text();
    ::unlinkat(destination, temporary.c_str(), 0);
    return copy_failed(target, why);
}

// Removes the regular files of the open folder shown as path whose names match; each
// removal is logged with message.
void remove_matching_at(int folder, const fs::path& path, const FileNameTest& matches,
                        const std::string& message)
{
    for_each_entry(folder, [&](const std::string& name) {
        struct stat info;
        if (matches(name) && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::unlinkat(folder, name.c_str(), 0) == 0)
            log_warning(message, (path / name).string());
    });
}

bool copy_link_at(int source, int destination, const std::string& name, const fs::path& target)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(source, name.c_str(), buffer, sizeof buffer - 1);
    if (length < 0)
        return copy_failed(target, error_text());
    buffer[length] = '\0';
    if (!clear_non_folder(destination, name.c_str()) ||
        ::symlinkat(buffer, destination, name.c_str()) != 0)
        return copy_failed(target, error_text());
    return true;
}

// The folder that the link name of the open destination folder, shown as link, leads
// to: gone through only when that folder and every folder on the way to it pass
// is_trusted_folder, so that nobody else can have led it elsewhere; the link stays. Logs
// and gives an invalid descriptor otherwise.
FileDescriptor open_through_link(int destination, const std::string& name, const fs::path& link)
{
    boost::system::error_code error;
    const fs::path whole = link.is_absolute() ? link : fs::current_path(error) / link;
    std::string reason = error ? link.string() + ": " + error.message() : std::string();
    if (error || !is_trusted_folder(whole.string(), reason)) {
        log_error("copy failed,will not write through the link:", outside(link),
                  ",info:", outside(reason));
        return FileDescriptor();
    }
    FileDescriptor folder(::openat(destination, name.c_str(), OPEN_FOLDER));
    if (!folder.valid())
        copy_failed(link, error_text());
    return folder;
}

// The folder name of the open destination folder, shown as path, where the package has
// a folder: a link there is gone through (open_through_link), nothing there becomes a new
// folder, a file there is a failure. Logs and gives an invalid descriptor on failure.
FileDescriptor open_destination_folder(int destination, const std::string& name,
                                       const fs::path& path)
{
    FileDescriptor folder = open_folder_at(destination, name.c_str());
    if (folder.valid())
        return folder;
    struct stat info;
    if (::fstatat(destination, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        return open_through_link(destination, name, path);
    if (::mkdirat(destination, name.c_str(), 0777) == 0)
        folder = open_folder_at(destination, name.c_str());
    if (!folder.valid())
        copy_failed(path, error_text());
    return folder;
}

bool copy_folder_below(int source, int destination, const fs::path& target, int depth);

// Copies the folder name, depth folders below the top of the copy.
bool copy_folder_at(int source, int destination, const std::string& name, const fs::path& target,
                    int depth)
{
    if (depth > FOLDER_DEPTH_LIMIT)
        return copy_failed(target, too_deep());
    const FileDescriptor from = open_folder_at(source, name.c_str());
    if (!from.valid())
        return copy_failed(target, error_text());
    const FileDescriptor to = open_destination_folder(destination, name, target);
    return to.valid() && copy_folder_below(from.get(), to.get(), target, depth);
}

// Copies the entries of the open source folder, depth folders below the top of the copy,
// into the open destination folder.
bool copy_folder_below(int source, int destination, const fs::path& target, int depth)
{
    // Temporaries that a copy killed half-way left here.
    remove_matching_at(destination, target, is_copy_temporary,
                       "Removed the temporary file of a copy that did not end:");
    bool copied = true;
    const bool listed = for_each_entry(source, [&](const std::string& name) {
        if (!copied)
            return;
        const fs::path entry = target / name;
        struct stat info;
        if (::fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            copied = copy_failed(entry, error_text());
        else if (S_ISDIR(info.st_mode))
            copied = copy_folder_at(source, destination, name, entry, depth + 1);
        else if (S_ISLNK(info.st_mode))
            copied = copy_link_at(source, destination, name, entry);
        else if (S_ISREG(info.st_mode))
            copied = copy_file_at(source, destination, name, info, entry);
        else
            copied = copy_failed(entry, "not a regular file");
    });
    if (!listed)
        return copy_failed(target, "cannot list the source folder");
    return copied;
}

std::string next_temp_name(const std::string& name)
{
    const std::string::size_type last = name.rfind('_');
    if (last == std::string::npos)
        return name + "_1";
    const long long number = boost::lexical_cast<int>(name.substr(last + 1));
    return format_text("%s_%lld", name.substr(0, last).c_str(), number + 1);
}

// The file that a write to path reaches: the target of a link, else path itself.
fs::path resolve_link(const fs::path& path)
{
    boost::system::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error)))
        return path;
    const fs::path target = fs::canonical(path, error);
    return error ? path : target;
}

// The folder that holds path ("." for a bare name).
fs::path folder_of(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Whether name is prefix, eight hexadecimal digits and ".tmp": a temporary file of a save.
bool is_temporary_name(const std::string& name, const std::string& prefix)
{
    static const std::string suffix = ".tmp";
    if (name.size() != prefix.size() + 8 + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < prefix.size() + 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Creates a new temporary file beside target holding content, synced to disk; on
// failure nothing is left behind and errno tells why.
bool write_temporary(const fs::path& target, const std::string& content, fs::path& temporary)
{
    struct stat existing;
    const bool keep_mode = ::stat(target.c_str(), &existing) == 0;
    boost::system::error_code error;
    temporary = fs::unique_path(target.string() + ".%%%%%%%%.tmp", error);
    if (error) {
        errno = error.value();
        return false;
    }
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return false;
    bool written = write_all(descriptor, content.data(), content.size());
    if (written && keep_mode)
        written = ::fchmod(descriptor, existing.st_mode & 07777) == 0;
    if (written)
        written = ::fsync(descriptor) == 0;
    int saved_errno = errno;
    if (::close(descriptor) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (!written)
        ::unlink(temporary.c_str());
    errno = saved_errno;
    return written;
}

} // namespace

bool replace_file_content(const std::string& path, const std::string& content, std::string& error)
{
    const fs::path target = resolve_link(path);
    fs::path temporary;
    if (!write_temporary(target, content, temporary)) {
        error = std::strerror(errno);
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself is only on disk once the folder is.
    const FileDescriptor folder(::open(folder_of(target).c_str(), OPEN_FOLDER));
    if (!folder.valid() || ::fsync(folder.get()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void remove_stale_temporaries(const std::string& path)
{
    const fs::path target = resolve_link(path);
    const std::string prefix = target.filename().string() + ".";
    const FileDescriptor folder(::open(folder_of(target).c_str(), OPEN_FOLDER));
    if (folder.valid())
        remove_matching_at(
            folder.get(), folder_of(target),
            [&prefix](const std::string& name) { return is_temporary_name(name, prefix); },
            "Removed the temporary file of a save that did not end:");
}

void remove_matching_files(const std::string& folder, const FileNameTest& matches,
                           const std::string& message)
{
    const FileDescriptor open_folder(::open(folder.c_str(), OPEN_FOLDER));
    if (open_folder.valid())
        remove_matching_at(open_folder.get(), folder, matches, message);
}

bool remove_file(const std::string& path)
{
    boost::system::error_code error;
    fs::remove(path, error);
    return !error;
}

bool remove_files_in_tree(const std::string& folder)
{
    const FileDescriptor top(::open(folder.c_str(), OPEN_FOLDER | O_NOFOLLOW));
    if (!top.valid()) {
        log_error("List folder failed:", fs::path(folder), ",info:", error_text());
        return false;
    }
    return remove_files_below(top.get(), folder, 0);
}

bool remove_files_in_tree(int folder, const std::string& path)
{
    return remove_files_below(folder, path, 0);
}

bool holds_only_folders(const std::string& folder, std::string& left)
{
    const FileDescriptor top(::open(folder.c_str(), OPEN_FOLDER | O_NOFOLLOW));
    left =
        top.valid() ? first_non_folder_below(top.get(), folder, 0) : folder + ": " + error_text();
    return left.empty();
}

bool is_copy_temporary(const std::string& name)
{
    return is_temporary_name(name, COPY_TEMPORARY_PREFIX);
}

bool copy_directory(const std::string& source, const std::string& destination)
{
    const FileDescriptor from = open_copy_source(source);
    if (!from.valid())
        return false;
    const FileDescriptor to = open_copy_destination(destination);
    if (!to.valid())
        return false;
    return copy_folder_below(from.get(), to.get(), destination, 0);
}

bool copy_directory_into(const std::string& source, int destination,
                         const std::string& destination_path)
{
    const FileDescriptor from = open_copy_source(source);
    return from.valid() && copy_folder_below(from.get(), destination, destination_path, 0);
}

void list_files_with_suffix(const std::string& folder, std::vector<std::string>& files,
                            const std::string& suffix)
{
    boost::system::error_code error;
    fs::directory_iterator entry(folder, error);
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        boost::system::error_code status_error;
        const std::string path = entry->path().string();
        if (fs::is_regular_file(entry->status(status_error)) &&
            boost::algorithm::ends_with(path, suffix))
            files.push_back(path);
    }
}

bool make_temp_folder(const std::string& name, std::string& path)
{
    boost::system::error_code error;
    const fs::path folder = fs::temp_directory_path(error) / name;
    if (error)
        return false;
    fs::create_directories(folder, error);
    if (error)
        return false;
    path = folder.string();
    return true;
}

bool get_temp_folder(const std::string& name, std::string& path)
{
    for (std::string candidate = name;; candidate = next_temp_name(candidate)) {
        if (!make_temp_folder(candidate, path)) {
            log_error("Can not create temp folder!");
            return false;
        }
        const fs::path lock = fs::path(path) / "LOCK";
        boost::system::error_code error;
        if (!fs::exists(lock, error))
            return true;
        std::ofstream file(lock.string(), std::ios::out | std::ios::trunc);
        if (file.is_open())
            return true;
    }
}

} // namespace orvantis
