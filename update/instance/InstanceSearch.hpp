#pragma once

#include "sender/ProcessFolder.hpp"
#include "sender/ProcessStepWalk.hpp"
#include "sender/ProgramFile.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// Every process that runs a program and holds one of some sockets, found by a walk of /proc
// made in steps, each until a deadline. A process is dropped at the first look it fails, the
// cheap ones first: the owner of its folder and its executable, looked at by its number. The
// few that may run the program are read through one descriptor of their folder, as the
// program rule reads them: their users (root or the daemon's user), their executable (that
// file, not replaced) and the name they were started under, then their descriptors, in parts
// across steps, then their users and executable again. The folder of each process found
// stays open, so that everything read of it later is of the same process.
class InstanceSearch : private ProcessStepWalk {
public:
    typedef std::chrono::steady_clock Clock;

    // A process found: its number and folder, its users and executable as read, and the
    // socket it holds.
    struct Holder {
        pid_t pid = 0;
        std::shared_ptr<ProcessFolder> folder;
        uid_t real = 0;
        uid_t effective = 0;
        FileIdentity executable{0, 0};
        ino_t socket = 0;
    };

    // The walk for the processes of the program at path that hold one of sockets.
    InstanceSearch(const std::string& path, std::vector<ino_t> sockets);

    // Walks on until deadline (give or take one read); true once the walk has ended.
    bool walk_until(Clock::time_point deadline) { return walk_steps(deadline); }
    // The processes found so far, in the order of /proc.
    const std::vector<Holder>& holders() const { return holders_; }
    // Why nothing could be looked for (the program or /proc unreadable); empty otherwise.
    const std::string& reason() const { return reason_; }
    // The program as read when the walk began.
    const ProgramFile& program() const { return program_; }

private:
    // The process being read: its folder, its number, users and executable, the socket found.
    struct Visit {
        Holder holder;
        bool held = false;
    };

    // Reads the program and opens /proc.
    bool begin() override;
    // Begins the visit of the process of the folder name when it may run the program.
    bool begin_visit(const char* name) override;
    bool scan_descriptors(Clock::time_point deadline) override;
    // Reads the visited process's users and executable again, and keeps it when it holds one.
    void end_visit() override;
    void end() override;

    std::string path_;
    std::vector<ino_t> sockets_;
    ProgramFile program_;
    std::string reason_;
    std::vector<Holder> holders_;
    std::unique_ptr<Visit> visit_;
};

} // namespace update
} // namespace orvantis
