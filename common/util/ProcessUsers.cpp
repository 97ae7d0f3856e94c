/*
 * Loads the start of a process's status into a fixed buffer and takes the first two numbers of its
 * "Uid:" line. The results are assigned only once both have been read, so a failure leaves the
 * caller's values alone.
 */
#include "util/ProcessUsers.hpp"

#include "util/FileDescriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace orvantis {

namespace {

// A process's status is about 1.5 KiB; its user ids come early in it.
const std::size_t STATUS_SIZE = 4096;

} // namespace

bool read_process_users(int process, uid_t& real, uid_t& effective)
{
    // Opened relative to the folder's descriptor, so a process that later gets the same number
    // cannot be read by mistake.
    const FileDescriptor file(::openat(process, "status", O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return false;
    char status[STATUS_SIZE];
    std::size_t length = 0;
    // A read may give less than asked, so it goes on to the end of the file or a full buffer; one
    // byte stays free for the NUL that strstr needs.
    while (length < sizeof status - 1) {
        const ssize_t got = ::read(file.get(), status + length, sizeof status - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    status[length] = '\0';
    // The newline ties the match to the start of a line; the 5 added below skips "\nUid:". "Uid:
    // 1000 0" gives real 1000 and effective 0.
    const char* const line = std::strstr(status, "\nUid:");
    unsigned long read_real = 0, read_effective = 0;
    if (!line || std::sscanf(line + 5, "%lu %lu", &read_real, &read_effective) != 2)
        return false;
    real = static_cast<uid_t>(read_real);
    effective = static_cast<uid_t>(read_effective);
    return true;
}

} // namespace orvantis
