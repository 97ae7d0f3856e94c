#pragma once

#include "log/Logger.hpp"

#include <chrono>
#include <map>
#include <string>

namespace orvantis {

// Keeps the lines of each kind to a few a second, for the lines that outside input can
// cause in any number (bad frames, stray replies). The lines left out are counted, and
// the next line of that kind let through is preceded by one line saying how many.
class LogLimiter {
public:
    typedef std::chrono::steady_clock Clock;
    static constexpr int LINES_PER_SECOND = 5;

    // At most lines of one kind per window.
    explicit LogLimiter(int lines = LINES_PER_SECOND,
                        Clock::duration window = std::chrono::seconds(1));

    // True when a line of kind (its first text) at level may be written now: false below
    // the log's threshold, and while the kind has used up its current window.
    bool allow(int level, const char* kind);
    // One line of kind and pieces when allow lets it through. Pieces that cost something
    // to build are better built after allow, by the caller.
    template <class... Pieces> void log(int level, const char* kind, const Pieces&... pieces)
    {
        if (allow(level, kind))
            get_logger()->log(level, kind, pieces...);
    }

private:
    // One kind's current window.
    struct Window {
        Clock::time_point start;
        int written = 0;
        unsigned long left_out = 0;
    };

    int lines_;
    Clock::duration window_;
    std::map<std::string, Window> windows_;
};

} // namespace orvantis
