#include "package/WorkFiles.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/FileUtil.hpp"
#include "util/PathJoin.hpp"
#include "util/TrustedExecutable.hpp"

#include <cctype>
#include <cerrno>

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
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const std::string::size_type mark = stem.find('_');
    if (mark == std::string::npos)
        return all_digits(stem);
    return all_digits(stem.substr(0, mark)) && all_digits(stem.substr(mark + 1));
}

// remove_stale_work_files beside host when it passes is_trusted_executable; whether it
// did, and why not in reason.
bool remove_when_trusted(const std::string& host, std::string& reason)
{
    if (!is_trusted_executable(host, reason))
        return false;
    remove_stale_work_files(program_folder(host));
    return true;
}

} // namespace

std::string program_folder(const std::string& host)
{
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

bool prepare_unpack_folder(const std::string& path, FileDescriptor& folder)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    folder.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.valid();
}

bool create_download_file(const std::string& folder, std::int64_t seconds, std::string& path,
                          FileDescriptor& file)
{
    const std::string stem = join_path(folder, std::to_string(seconds));
    for (int n = 0; n <= DOWNLOAD_NAME_TRIES; ++n) {
        const std::string candidate =
            n == 0 ? stem + ".tmp" : stem + "_" + std::to_string(n) + ".tmp";
        const int descriptor =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            file.reset(descriptor);
            path = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void remove_stale_work_files(const std::string& program_dir)
{
    remove_matching_files(
        program_dir,
        [](const std::string& name) {
            return is_download_file_name(name) || is_copy_temporary(name);
        },
        "Removed a work file of an update that did not end:");
    const std::string temp = join_path(program_dir, "temp");
    if (is_real_folder(temp))
        remove_files_in_tree(temp);
}

void remove_stale_work_files_beside(const std::string& host)
{
    std::string reason;
    remove_when_trusted(host, reason);
}

bool clear_for_update(const std::string& host)
{
    const std::string folder = program_folder(host);
    if (folder.empty())
        return true; // no folder of its own: the update refuses it
    std::string reason;
    const bool trusted = remove_when_trusted(host, reason);
    std::string left;
    const std::string temp = join_path(folder, "temp");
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
    return "/proc/self/fd/" + std::to_string(file.get());
}

} // namespace update
} // namespace orvantis
