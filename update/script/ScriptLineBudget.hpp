#pragma once

#include "util/ChildProcess.hpp"

#include <cstddef>

namespace orvantis {
namespace update {

// How much of what an update script logs is carried to the daemon's log: whole lines of
// LIMIT bytes in all, each counted with LINE_COST bytes more than its text (so that
// neither the pipe nor the log gets more); from the first line that would pass the limit
// on, every line is left out and counted.
class ScriptLineBudget {
public:
    // As much as is kept of a child's output.
    static constexpr std::size_t LIMIT = ChildProcess::OUTPUT_LIMIT;
    // The most a line adds to its text: its prefix and line end in the log, its head on
    // the pipe.
    static constexpr std::size_t LINE_COST = 16;

    // True when a line of a text of size bytes is carried; false when it is left out
    // (counted).
    bool take(std::size_t size)
    {
        if (left_out_ == 0 && size <= room_ && room_ - size >= LINE_COST) {
            room_ -= size + LINE_COST;
            return true;
        }
        ++left_out_;
        return false;
    }
    // Counts lines that were left out elsewhere.
    void add_left_out(unsigned long count) { left_out_ += count; }
    unsigned long left_out() const { return left_out_; }

private:
    std::size_t room_ = LIMIT;
    unsigned long left_out_ = 0;
};

} // namespace update
} // namespace orvantis
