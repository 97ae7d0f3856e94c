#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// One walk over the machine's processes for the programs and sockets of several commands
// at once, made in steps that each end by a deadline. A target is found when a process
// whose real and effective user are each root or the daemon's user runs its program and
// holds one of its sockets.
class ProcessWalk {
public:
    typedef std::chrono::steady_clock Clock;

    // What one command asks of the walk, and what the walk found.
    struct Target {
        // The path named, and the sockets of which a process of it must hold one.
        std::string program;
        std::vector<ino_t> sockets;
        // Whether such a process was found, and the socket it holds; why not when not.
        bool found = false;
        ino_t socket = 0;
        std::string reason;
    };

    virtual ~ProcessWalk() = default;
    // Walks on until deadline (give or take one read); true once the walk has ended.
    virtual bool walk_until(Clock::time_point deadline) = 0;
    // The targets, in the order given.
    virtual const std::vector<Target>& targets() const = 0;
    // Whether what was found for the target numbered index still holds: its process is the
    // one that was read (its users, its executable), and the program is still the file that
    // was read; reason when not.
    virtual bool confirm(std::size_t index, std::string& reason) = 0;
};

} // namespace update
} // namespace orvantis
