#include "util/FileUtil.hpp"

#include "log/Logger.hpp"
#include "util/StringUtil.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {

namespace fs = boost::filesystem;

namespace {

bool remove_entry(const fs::path& entry)
{
    try {
        fs::remove(entry);
        return true;
    } catch (const fs::filesystem_error& e) {
        log_error("Remove file failed:", std::string(e.what()));
        return false;
    }
}

bool remove_files_below(const fs::path& folder)
{
    boost::system::error_code error;
    fs::directory_iterator entry(folder, error);
    bool removed = true;
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        boost::system::error_code status_error;
        const fs::file_status status = entry->symlink_status(status_error);
        if (status_error) {
            error = status_error;
            break;
        }
        if (fs::is_directory(status))
            removed = remove_files_below(entry->path()) && removed;
        else if (fs::is_regular_file(status) || fs::is_symlink(status))
            removed = remove_entry(entry->path()) && removed;
    }
    if (error) {
        log_error("List folder failed:", folder, ",info:", error.message());
        return false;
    }
    return removed;
}

// Removes a symbolic link at path, so that what comes next is never written through it.
void drop_link(const fs::path& path)
{
    if (fs::is_symlink(fs::symlink_status(path)))
        fs::remove(path);
}

bool prepare_copy(const fs::path& source, const fs::path& destination)
{
    try {
        if (!fs::exists(source) || !fs::is_directory(source)) {
            log_error("copy filed,due to source dir not exist:", source);
            return false;
        }
        if (!fs::exists(destination) && !fs::create_directory(destination)) {
            log_error("copy filed,due to create dest dir failed:", destination);
            return false;
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        log_error("create directory failed:", std::string(e.what()));
        return false;
    }
}

bool copy_tree(const fs::path& source, const fs::path& destination);

bool copy_entry(const fs::directory_entry& entry, const fs::path& target)
{
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) {
        drop_link(target);
        return copy_tree(entry.path(), target);
    }
    if (fs::is_symlink(status)) {
        const fs::file_status existing = fs::symlink_status(target);
        if (fs::exists(existing) && !fs::is_directory(existing))
            fs::remove(target);
        fs::copy_symlink(entry.path(), target);
        return true;
    }
    if (fs::is_regular_file(status)) {
        drop_link(target);
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        return true;
    }
    log_error("copy failed:", "not a regular file: ", entry.path());
    return false;
}

bool copy_tree(const fs::path& source, const fs::path& destination)
{
    if (!prepare_copy(source, destination))
        return false;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(source))
            if (!copy_entry(entry, destination / entry.path().filename()))
                return false;
        return true;
    } catch (const fs::filesystem_error& e) {
        log_error("copy failed:", std::string(e.what()));
        return false;
    }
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

bool write_all(int descriptor, const std::string& content)
{
    const char* data = content.data();
    std::size_t left = content.size();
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
    bool written = write_all(descriptor, content);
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
    return true;
}

bool remove_file(const std::string& path)
{
    boost::system::error_code error;
    fs::remove(path, error);
    return !error;
}

bool remove_files_in_tree(const std::string& folder) { return remove_files_below(folder); }

bool copy_directory(const std::string& source, const std::string& destination)
{
    return copy_tree(source, destination);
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
