#pragma once

#include <chrono>
#include <cstddef>

namespace orvantis {

// A budget of log lines and of their bytes a second that several limiters share: the lines
// that senders cause who are neither a listed program nor its port, however many senders,
// kinds and subjects there are. A line may be written while the window has room; what it
// took is charged once it is written, so a window ends at most one line past its bytes.
class LogBudget {
public:
    typedef std::chrono::steady_clock Clock;
    static constexpr int LINES_PER_SECOND = 20;
    static constexpr std::size_t BYTES_PER_SECOND = 2048;

    explicit LogBudget(int lines = LINES_PER_SECOND, std::size_t bytes = BYTES_PER_SECOND,
                       Clock::duration window = std::chrono::seconds(1));

    // Whether a line may be written at now; begins a new window when the last is over.
    bool has_room(Clock::time_point now);
    // A line was let through.
    void take_line() { ++lines_written_; }
    // Bytes were written for the lines let through.
    void charge(std::size_t bytes) { bytes_written_ += bytes; }

private:
    int lines_;
    std::size_t bytes_;
    Clock::duration window_;
    Clock::time_point start_;
    int lines_written_ = 0;
    std::size_t bytes_written_ = 0;
};

} // namespace orvantis
