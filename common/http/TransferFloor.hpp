#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace orvantis {

// The least a response must bring: it falls short once fewer than bytes() bytes arrived
// within the last window(), counted from start. Fed with the count and time of every
// read, it tells from when on that holds if nothing more arrives; it keeps one entry
// per read among those that brought the last bytes() bytes.
class TransferFloor {
public:
    typedef std::chrono::steady_clock Clock;

    // No floor: every pace is enough.
    TransferFloor() = default;
    TransferFloor(std::size_t bytes, Clock::duration window);

    // Whether there is a floor (bytes() above 0).
    bool enabled() const { return bytes_ > 0; }
    std::size_t bytes() const { return bytes_; }
    Clock::duration window() const { return window_; }

    // Begins counting at now, with nothing arrived.
    void start(Clock::time_point now);
    // count bytes arrived at now.
    void add(std::size_t count, Clock::time_point now);
    // The time from which the response falls short unless more arrives before.
    Clock::time_point deadline() const;

private:
    // One read: when it came, and the count of every byte up to its last.
    struct Arrival {
        Clock::time_point time;
        std::uint64_t end;
    };

    std::size_t bytes_ = 0;
    Clock::duration window_{};
    Clock::time_point start_;
    std::uint64_t total_ = 0;
    // The reads that brought the last bytes_ bytes, the oldest first.
    std::deque<Arrival> arrivals_;
};

} // namespace orvantis
