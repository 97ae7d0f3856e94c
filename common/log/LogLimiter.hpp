#pragma once

#include "log/LogBudget.hpp"
#include "log/Logger.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace orvantis {

// Keeps the lines of each kind to a few a second, for the lines that outside input can
// cause in any number (bad frames, stray replies). The lines left out are counted, and
// the next line of that kind let through is preceded by one line saying how many. Lines
// about a subject (the program a command names) are kept so per kind and subject, so that
// one sender's lines never hide another program's; those of subjects outside a privileged
// set (the listed programs) also share a budget of lines and bytes, which other limiters may
// share too, and the windows kept are bounded.
class LogLimiter {
public:
    typedef std::chrono::steady_clock Clock;
    static constexpr int LINES_PER_SECOND = 5;
    // The most lines a window of all the subjects that share the budget.
    static constexpr int SHARED_LINES_PER_SECOND = LogBudget::LINES_PER_SECOND;
    // The most windows kept; beyond, those that are over are dropped.
    static constexpr std::size_t WINDOW_LIMIT = 1024;

    // At most lines of one kind per window.
    explicit LogLimiter(int lines = LINES_PER_SECOND,
                        Clock::duration window = std::chrono::seconds(1));

    // The lines of the subjects that are not privileged share budget from now on.
    void share_budget(const std::shared_ptr<LogBudget>& budget) { budget_ = budget; }

    // True when a line of kind (its first text) at level may be written now: false below
    // the log's threshold, and while the kind has used up its current window.
    bool allow(int level, const char* kind);
    // The same for a line of kind about subject; shared: the subject is not privileged.
    bool allow(int level, const char* kind, const std::string& subject, bool shared);
    // One line of kind and pieces about subject when allow lets it through; what it writes
    // is charged to the budget when shared.
    template <class... Pieces>
    void log_about(int level, const char* kind, const std::string& subject, bool shared,
                   const Pieces&... pieces)
    {
        write_about(level, kind, subject, shared,
                    [&] { get_logger()->log(level, kind, pieces...); });
    }
    // The same with the lines that write writes, which begin with one of kind and are let
    // through or left out together; true when written.
    template <class Write>
    bool write_about(int level, const char* kind, const std::string& subject, bool shared,
                     const Write& write)
    {
        const std::uint64_t before = logger_ready() ? get_log_stream().bytes() : 0;
        if (!allow(level, kind, subject, shared))
            return false;
        write();
        if (shared)
            budget_->charge(static_cast<std::size_t>(get_log_stream().bytes() - before));
        return true;
    }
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

    // Whether window has room for a line at now, of at most lines a window; begins a new
    // window when the last is over.
    bool has_room(Window& window, int lines, Clock::time_point now) const;
    // Writes how many lines like text were left out in window, if any.
    static void report_left_out(int level, Window& window, const char* kind,
                                const std::string* subject);
    // Drops the windows that are over once there are too many, their counts kept by kind.
    void prune(Clock::time_point now);

    int lines_;
    Clock::duration window_;
    std::map<std::string, Window> windows_;
    // The lines about subjects, by kind and subject; and the budget of the shared ones.
    std::map<std::pair<std::string, std::string>, Window> subjects_;
    std::shared_ptr<LogBudget> budget_;
};

} // namespace orvantis
