/*
 * Anchors relative paths at the executable's own directory, so that they do not depend on where
 * the process was started. Each function builds on the one before it, and nothing is cached: each
 * call that needs the directory reads the link again.
 */
#include "util/PathUtil.hpp"

#include "log/Logger.hpp"

#include <boost/filesystem.hpp>

#include <unistd.h>

namespace orvantis {

std::string get_selfpath()
{
    char buffer[1024];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        log_error("Linux get_selfpath() failed!");
        return std::string();
    }
    // readlink writes no closing NUL, so the string takes its end from the returned length.
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string get_selfdir()
{
    const std::string self = get_selfpath();
    if (self.empty())
        return boost::filesystem::current_path().string();
    return boost::filesystem::path(self).parent_path().string();
}

std::string get_full_path(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    return (boost::filesystem::path(get_selfdir()) / path).string();
}

} // namespace orvantis
