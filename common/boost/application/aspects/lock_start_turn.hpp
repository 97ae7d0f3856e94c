#pragma once

#include "util/FileDescriptor.hpp"

#include <chrono>
#include <string>

namespace boost {
namespace application {

// The turn of a start as root at the lock: the exclusive flock of a file in /run, a folder
// that only root may write, so that the starts of root look at the lock and swap their
// objects one after another, and no other user can hold or block the turn. The file
// lives as long as a turn is taken: its holder removes it, and a start that finds its
// flock on a removed file makes the file anew. Without a usable /run the starts go on
// without turns.
class lock_start_turn {
public:
    // Waits, for a bounded time, until the turn of the lock named name is this start's.
    explicit lock_start_turn(const std::string& name);
    // Gives the turn up: removes the file while its flock is still held.
    ~lock_start_turn();
    lock_start_turn(const lock_start_turn&) = delete;
    lock_start_turn& operator=(const lock_start_turn&) = delete;

    // True when another start held the turn for the whole wait.
    bool busy() const { return busy_; }

private:
    // Opens the folder of the turns; false when it is missing or others may write to it.
    bool open_folder();
    // Opens the file, made when missing; false when it is not root's regular file.
    bool open_file();
    // Holds the flock of the file opened, polling until deadline; false when it passed.
    bool wait_for_flock(std::chrono::steady_clock::time_point deadline) const;
    // Whether the file name still names the file whose flock is held.
    bool names_held_file() const;

    std::string file_;
    orvantis::FileDescriptor folder_;
    orvantis::FileDescriptor held_;
    bool busy_;
};

} // namespace application
} // namespace boost
