#pragma once

#include "sender/ProgramFile.hpp"
#include "util/FileDescriptor.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace orvantis {
namespace update {

// A process's folder in /proc, opened once: every read goes through that one descriptor,
// so that all of them are of the same process, never of another that took its number
// meanwhile (once the process has ended, every read fails). Its descriptors are read in
// parts, each until a deadline, so that a process of tens of thousands of them holds
// nobody up.
class ProcessFolder {
public:
    typedef std::chrono::steady_clock Clock;
    // What a look at the next descriptors found.
    enum Scan { SOCKET, PAUSED, END };

    // Opens the folder name of processes, a descriptor of /proc; see valid().
    ProcessFolder(int processes, const char* name);
    ~ProcessFolder();
    ProcessFolder(const ProcessFolder&) = delete;
    ProcessFolder& operator=(const ProcessFolder&) = delete;

    bool valid() const { return folder_.valid(); }
    // Whether the folder and the process's real and effective user each belong to root or
    // to the daemon's user.
    bool runs_as_trusted_users() const;
    // The file the process runs (its /proc link followed) and the text of that link.
    bool read_executable(struct stat& info, std::string& link) const;
    // The process's arguments, the first included.
    bool read_command_line(std::vector<std::string>& words) const;
    // Whether name, taken from the process's working folder when relative, leads to file.
    bool names_file(const std::string& name, const FileIdentity& file) const;
    // The name the process was started under, and whether it may count for an executable
    // of mode executable_mode.
    void read_start_name(mode_t executable_mode, ProcessImage& image) const;
    // The next socket among the process's descriptors, its inode in inode; PAUSED once
    // deadline has passed (after one descriptor at least), END after the last descriptor
    // (or when they cannot be read).
    Scan next_socket(Clock::time_point deadline, ino_t& inode);

private:
    FileDescriptor folder_;
    // The process's descriptors being read, once opened.
    DIR* descriptors_;
    bool descriptors_read_;
};

} // namespace update
} // namespace orvantis
