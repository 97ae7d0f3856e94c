#pragma once

#include "sender/ProgramFile.hpp"
#include "util/FileDescriptor.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace orvantis {
namespace update {

// What the process's "stat" tells: its state letter (R, S, D, T, t, Z, ...), its process
// group and session, and the processor time of all its threads, in clock ticks.
struct ProcessStat {
    char state = '?';
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t cpu_ticks = 0;
};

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
    // The process's real and effective user.
    bool read_users(uid_t& real, uid_t& effective) const;
    // The file the process runs (its /proc link followed) and the text of that link.
    bool read_executable(struct stat& info, std::string& link) const;
    // The process's arguments, the first included.
    bool read_command_line(std::vector<std::string>& words) const;
    // Whether name, taken from the process's working folder when relative, leads to file.
    bool names_file(const std::string& name, const FileIdentity& file) const;
    // The name the process was started under, and whether it may count for an executable
    // of mode executable_mode.
    void read_start_name(mode_t executable_mode, ProcessImage& image) const;
    // What a process must show to run one of programs, each part read once however many
    // need it: its executable, and its command line or start name when one of them needs
    // it; false when the executable cannot be read.
    bool read_image(const std::vector<const ProgramFile*>& programs, ProcessImage& image) const;
    // Its state, group, session and processor time; false once the process has gone.
    bool read_stat(ProcessStat& stat) const;
    // The process that traces it, 0 when none.
    bool read_tracer(pid_t& tracer) const;
    // The voluntary context switches of all its threads (at most thread_limit of them; false
    // beyond, or when they cannot be read).
    bool read_voluntary_switches(std::size_t thread_limit, std::uint64_t& switches) const;
    // Whether a control group of the process is frozen (the freezer of either version).
    bool in_frozen_cgroup() const;
    // Another descriptor of the same folder, whose descriptors are read afresh.
    std::unique_ptr<ProcessFolder> reopen() const;
    // The next socket among the process's descriptors, its inode in inode; PAUSED once
    // deadline has passed (after one descriptor at least), END after the last descriptor
    // (or when they cannot be read).
    Scan next_socket(Clock::time_point deadline, ino_t& inode);
    // Looks on among the descriptors for one of sockets (sorted): SOCKET with its inode in
    // inode once found, PAUSED once deadline has passed, END after the last descriptor.
    Scan find_socket(Clock::time_point deadline, const std::vector<ino_t>& sockets, ino_t& inode);

private:
    // Up to limit bytes of its file name.
    bool read_text(const char* name, std::size_t limit, std::string& text) const;

    FileDescriptor folder_;
    // The process's descriptors being read, once opened.
    DIR* descriptors_;
    bool descriptors_read_;
};

} // namespace update
} // namespace orvantis
