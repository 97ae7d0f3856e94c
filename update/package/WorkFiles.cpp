/*
 * Creates, checks and removes the files that an update places beside the program. Checks come
 * before each removal or write, since a folder that others can write to could hold links or files
 * of theirs. Folders are opened first and checked through their descriptors or compared with them,
 * so a later change of name cannot redirect the work. Cleaning before an update goes from
 * clear_for_update through remove_when_trusted to remove_stale_work_files, while the update itself
 * works on the descriptor from open_program_folder.
 */
#include "package/WorkFiles.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/FileUtil.hpp"
#include "util/PathJoin.hpp"
#include "util/TrustedExecutable.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {
namespace update {

namespace {

// Names tried after "<seconds>.tmp" before giving up.
const int DOWNLOAD_NAME_TRIES = 100;

bool all_digits(const std::string& text)
{
    // Without this an empty text would pass the loop, and "_1.tmp" or "12_.tmp" would count as a
    // download file and be removed.
    if (text.empty())
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "<digits>.tmp" or "<digits>_<digits>.tmp", as create_download_file names them.
bool is_download_file_name(const std::string& name)
{
    static const std::string suffix = ".tmp";
    // "<=" also refuses the bare name ".tmp", which has no digits.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const std::string::size_type mark = stem.find('_');
    if (mark == std::string::npos)
        return all_digits(stem);
    // "12_3.tmp" splits into "12" and "3" and passes; "1_2_3.tmp" does not, because its second
    // part "2_3" holds a mark.
    return all_digits(stem.substr(0, mark)) && all_digits(stem.substr(mark + 1));
}

// Whether the status of two entries is that of one file.
bool same_file(const struct stat& a, const struct stat& b)
{
    // An inode number is unique only within its device, so both must agree.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether nobody but root and the daemon's user can have put files into folder or into
// "temp" in it: folder passes is_work_folder, and "temp", when a real folder, passes
// is_closed_folder. The reason when not.
bool is_work_folder_with_temp(const std::string& folder, std::string& reason)
{
    if (!is_work_folder(folder, reason))
        return false;
    const std::string temp = join_path(folder, "temp");
    struct stat info;
    // A missing "temp", a link or a plain file passes here: remove_stale_work_files skips anything
    // but a real folder, and prepare_unpack_folder does not open it. lstat is needed to see the
    // link itself.
    return ::lstat(temp.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
           is_closed_folder(info, temp, reason);
}

// Whether path leads to the open folder.
bool leads_to(const std::string& path, const FileDescriptor& folder, std::string& reason)
{
    struct stat named, held;
    // Compares the folder that the name leads to now with the one held open, so a folder renamed
    // away and replaced is noticed although the path reads the same.
    if (::stat(path.c_str(), &named) != 0 || ::fstat(folder.get(), &held) != 0) {
        reason = path + ": " + std::strerror(errno);
        return false;
    }
    if (same_file(named, held))
        return true;
    reason = path + ": no longer the folder that the update began in";
    return false;
}

void log_not_written(const std::string& folder, const std::string& reason)
{
    log_error("Auto update failed,will not write into the folder:", outside(folder),
              ",info:", outside(reason));
}

// remove_stale_work_files beside host when it passes is_trusted_executable and its folder
// is_work_folder_with_temp; whether it did, and why not in reason.
bool remove_when_trusted(const std::string& host, std::string& reason)
{
    const std::string folder = program_folder(host);
    // The executable is checked first and its reason is the one reported; the folder is looked at
    // only when the executable passes.
    if (!is_trusted_executable(host, reason) || !is_work_folder_with_temp(folder, reason))
        return false;
    remove_stale_work_files(folder);
    return true;
}

} // namespace

std::string program_folder(const std::string& host)
{
    // "/opt/app/run" has its last "/" at 8, which gives "/opt/app".
    const std::string::size_type last = host.rfind('/');
    if (last == std::string::npos)
        return std::string();
    return last == 0 ? std::string("/") : host.substr(0, last);
}

bool is_real_folder(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool open_program_folder(const std::string& path, FileDescriptor& folder)
{
    // Opened first: once the walk has passed, nobody else can change where path leads, so
    // a folder that path still leads to is the one checked.
    FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Taken at once, while errno still belongs to the failed open.
    std::string reason = opened.valid() ? std::string() : path + ": " + std::strerror(errno);
    // leads_to must come after the folder check: it ties the path just checked to the descriptor
    // opened before. In the other order the path could be swapped between the two and an unchecked
    // folder be written to.
    if (opened.valid() && is_work_folder_with_temp(path, reason) &&
        leads_to(path, opened, reason)) {
        folder = std::move(opened);
        return true;
    }
    log_not_written(path, reason);
    return false;
}

bool is_still_program_folder(const std::string& path, const FileDescriptor& folder)
{
    std::string reason;
    // "temp" is not checked again here; only the program folder and its identity count.
    if (is_work_folder(path, reason) && leads_to(path, folder, reason))
        return true;
    log_not_written(path, reason);
    return false;
}

bool prepare_unpack_folder(int program_folder, FileDescriptor& folder)
{
    // EEXIST is no failure yet: whatever has the name is judged by the open and the check below.
    if (::mkdirat(program_folder, "temp", 0755) != 0 && errno != EEXIST)
        return false;
    // O_NOFOLLOW refuses a link and O_DIRECTORY a plain file, so neither is ever used for
    // unpacking.
    folder.reset(::openat(program_folder, "temp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    std::string reason;
    // The status comes from the descriptor, so it describes the folder that will be written to,
    // whatever the name "temp" leads to by then.
    if (folder.valid() && ::fstat(folder.get(), &info) == 0 &&
        is_closed_folder(info, "temp", reason))
        return true;
    // Leaves the caller no descriptor of a folder that failed the check.
    folder.reset();
    return false;
}

bool create_download_file(int program_folder, const std::string& folder_path, std::int64_t seconds,
                          std::string& path, FileDescriptor& file)
{
    const std::string stem = std::to_string(seconds);
    // For 1700000000 the names are "1700000000.tmp", then "1700000000_1.tmp" up to
    // "1700000000_100.tmp", 101 in all. A change of this pattern needs the same change in
    // is_download_file_name, or files left behind are no longer recognised.
    for (int n = 0; n <= DOWNLOAD_NAME_TRIES; ++n) {
        const std::string name = n == 0 ? stem + ".tmp" : stem + "_" + std::to_string(n) + ".tmp";
        // O_EXCL makes the test for a free name and the creation one step, so an existing file is
        // never opened or emptied.
        const int descriptor = ::openat(program_folder, name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            file.reset(descriptor);
            path = join_path(folder_path, name);
            return true;
        }
        // Any other error, such as a full disk or a missing permission, would meet the next name
        // too.
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void remove_download_file(int folder, const std::string& path, const FileDescriptor& file)
{
    // With no "/" in path, npos + 1 wraps to 0 and the whole path is the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    struct stat named, held, folder_info;
    // Usually the file is gone already; there is nothing to remove and nothing to report.
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    std::string reason;
    // held is read only after fstat has filled it. A name that now belongs to another file is not
    // own and needs the folder check.
    const bool own = file.valid() && ::fstat(file.get(), &held) == 0 && same_file(named, held);
    if (own || (::fstat(folder, &folder_info) == 0 &&
                is_closed_folder(folder_info, program_folder(path), reason)))
        ::unlinkat(folder, name.c_str(), 0);
    else
        log_warning("The download file is not removed:", outside(path), ",info:", outside(reason));
}

void remove_unpacked_files(const FileDescriptor& folder, const std::string& path)
{
    struct stat info;
    std::string reason;
    // Without a status the folder cannot be judged, so its files stay.
    if (::fstat(folder.get(), &info) != 0)
        reason = path + ": " + std::strerror(errno);
    else if (is_closed_folder(info, path, reason))
        remove_files_in_tree(folder.get(), path);
    if (!reason.empty())
        log_warning("The unpacked files are not removed:", outside(reason));
}

void remove_stale_work_files(const std::string& program_dir)
{
    // Names that match neither pattern are left alone, so the program and its data in the same
    // folder are not touched.
    remove_matching_files(
        program_dir,
        [](const std::string& name) {
            return is_download_file_name(name) || is_copy_temporary(name);
        },
        "Removed a work file of an update that did not end:");
    const std::string temp = join_path(program_dir, "temp");
    // Asked first because a link named "temp" could lead the removal into a folder elsewhere.
    if (is_real_folder(temp))
        remove_files_in_tree(temp);
}

void remove_stale_work_files_beside(const std::string& host)
{
    std::string reason;
    struct stat info;
    // lstat runs only after a refusal and keeps a program that is not installed yet from causing a
    // warning.
    if (!remove_when_trusted(host, reason) && ::lstat(host.c_str(), &info) == 0)
        log_warning("Work files of updates are not removed beside:", outside(host),
                    ",info:", outside(reason));
}

bool clear_for_update(const std::string& host)
{
    const std::string folder = program_folder(host);
    if (folder.empty())
        return true; // no folder of its own: the update refuses it
    std::string reason;
    // A refusal does not end the function: what counts is whether files are left, so an unchecked
    // folder with an empty "temp" still gives true.
    const bool trusted = remove_when_trusted(host, reason);
    std::string left;
    const std::string temp = join_path(folder, "temp");
    // left receives the name of what was found, for the messages below.
    if (!is_real_folder(temp) || holds_only_folders(temp, left))
        return true;
    if (trusted)
        log_error("Auto update failed,what an earlier update left could not be removed:",
                  outside(left));
    else
        log_error("Auto update failed,what an earlier update left is not removed:", outside(left),
                  ",the program is not safe to run:", outside(reason));
    return false;
}

std::string descriptor_path(const FileDescriptor& file)
{
    // "self" is the process that opens the path, so it works only in this process and only while
    // file stays open.
    return "/proc/self/fd/" + std::to_string(file.get());
}

} // namespace update
} // namespace orvantis
