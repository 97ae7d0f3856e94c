/*
 * Derives the folder of a program's executable and creates the unpack folder and download file of
 * an update through direct system calls, so that a link as the last part of a path is refused
 * instead of followed.
 */
#include "WorkFiles.hpp"

#include "util/PathJoin.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvantis {
namespace update {

namespace {

// Names tried after "<seconds>.tmp" before giving up.
const int DOWNLOAD_NAME_TRIES = 100;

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
    // EEXIST passes because the open below decides: O_DIRECTORY fails on a file and O_NOFOLLOW on
    // a link.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    folder.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.valid();
}

bool create_download_file(const std::string& folder, std::int64_t seconds, std::string& path,
                          FileDescriptor& file)
{
    const std::string stem = join_path(folder, std::to_string(seconds));
    // For 17 seconds this tries "17.tmp", then "17_1.tmp" up to "17_100.tmp". Only a taken name
    // leads to the next one; other errors end the search.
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

std::string descriptor_path(const FileDescriptor& file)
{
    // Resolves to the open file even after a rename, but only within this process and while file
    // stays open.
    return "/proc/self/fd/" + std::to_string(file.get());
}

} // namespace update
} // namespace orvantis
