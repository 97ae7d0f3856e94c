#pragma once

#include <chrono>
#include <string>

namespace orvantis {
namespace update {

// The lines of the items file's failed writes. A write that fails again and again (a full
// disk) is tried every few seconds; its line is written every time for the first 5 minutes
// of the failures, and then ever more rarely: the 2nd later one, then the 4th, the 8th...,
// and at least one an hour, each preceded by the count of those left out. The write that
// lands after failures says so, and the next failure's line is written at once.
class ItemsSaveLog {
public:
    typedef std::chrono::steady_clock Clock;
    // How long every failure is written.
    static constexpr Clock::duration EVERY_LINE = std::chrono::minutes(5);
    // The longest time between two lines of the same failures.
    static constexpr Clock::duration LONGEST_GAP = std::chrono::hours(1);

    // A write failed at now, for error: its line, unless it is left out; written all the
    // same when last (the last try at a stop).
    void failed(const std::string& error, Clock::time_point now, bool last = false);
    // A write landed: after failures, a line says so, with the tries that failed.
    void landed();
    // Whether a failure at now would be written.
    bool would_write(Clock::time_point now) const;
    // The lines left out since the last one written.
    unsigned long left_out() const { return left_out_; }

private:
    // Writes the count of the lines left out, if any.
    void report_left_out();

    // Failures since the last write that landed.
    unsigned long failures_ = 0;
    Clock::time_point first_;
    Clock::time_point last_written_;
    unsigned long left_out_ = 0;
    // Past EVERY_LINE, the line written is this many after the last one written.
    static constexpr unsigned long FIRST_GAP = 2;
    unsigned long gap_ = FIRST_GAP;
};

} // namespace update
} // namespace orvantis
