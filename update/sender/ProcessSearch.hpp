#pragma once

#include "sender/ProcessFolder.hpp"
#include "sender/ProcessStepWalk.hpp"
#include "sender/ProcessWalk.hpp"
#include "sender/ProgramFile.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvantis {
namespace update {

// The walk of /proc for the targets of several commands at once, in steps. Each process is
// dropped at the first step it fails, the cheap ones first: two looks by its number, at the
// owner of its folder and at its executable, pass the few processes that may run one of the
// programs. For those, every read goes through one descriptor of their folder: the owner and
// the users, the executable, the name it was started under and its command line, its
// descriptors (read in parts, across steps), then its users and executable again. The
// folder of a process found stays open, so that it can be read again when the command is
// decided. The walk ends early once every target is found.
class ProcessSearch : public ProcessWalk, private ProcessStepWalk {
public:
    explicit ProcessSearch(std::vector<Target> targets);

    bool walk_until(Clock::time_point deadline) override;
    const std::vector<Target>& targets() const override { return targets_; }
    bool confirm(std::size_t index, std::string& reason) override;

private:
    // What the walk keeps of a target: its program as read when the walk began, its sockets
    // in order, and the process found with its executable then.
    struct Search {
        ProgramFile program;
        bool readable = false;
        std::vector<ino_t> sockets;
        std::shared_ptr<ProcessFolder> process;
        FileIdentity executable{0, 0};
    };
    // The process being read: its folder, the targets it may serve, its executable, and the
    // sockets of those targets found among its descriptors.
    struct Visit {
        std::shared_ptr<ProcessFolder> folder;
        std::vector<std::size_t> candidates;
        FileIdentity executable{0, 0};
        std::vector<std::pair<std::size_t, ino_t>> held;
    };

    // Reads the programs and opens /proc; false when there is nothing to walk.
    bool begin() override;
    // Begins the visit of the process of the folder name when it may serve a target.
    bool begin_visit(const char* name) override;
    bool scan_descriptors(Clock::time_point deadline) override;
    // Reads the visited process's users and executable again, and keeps what it serves.
    void end_visit() override;
    bool all_found() const override;
    // Gives the targets not found their reasons.
    void end() override;

    std::vector<Target> targets_;
    std::vector<Search> searches_;
    std::unique_ptr<Visit> visit_;
};

} // namespace update
} // namespace orvantis
