#pragma once

#include "log/LeftOutLines.hpp"
#include "log/LogBudget.hpp"
#include "log/Logger.hpp"

#include <boost/function.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace orvantis {

// Keeps the lines of each kind to a few a second, for the lines that outside input can
// cause in any number (bad frames, stray replies). Lines about a subject (the program a
// command names, the peer of a trace) are kept so per kind and subject, so that one sender's
// lines never hide another program's, and once budgets are shared each is charged to one:
// that of the listed programs when it is about one (it names it, or comes from its port),
// else that of the other senders. The lines left out are counted, here or by their budget,
// and one line for each kind says how many (see LeftOutLines): a few seconds later by a
// flush that the owner's schedule runs, or sooner, for lines that no budget counts, before
// the kind's next line let through. The windows kept are bounded.
class LogLimiter {
public:
    typedef std::chrono::steady_clock Clock;
    typedef boost::function<Clock::time_point()> Now;
    static constexpr int LINES_PER_SECOND = 5;
    // The most windows about subjects kept; beyond, those that are over are dropped.
    static constexpr std::size_t WINDOW_LIMIT = 1024;

    // At most lines of one kind (and subject) per window; now: the clock (the steady clock
    // when empty).
    explicit LogLimiter(int lines = LINES_PER_SECOND,
                        Clock::duration window = std::chrono::seconds(1), const Now& now = Now());

    // The lines about subjects are charged from now on: those about a listed program to
    // listed, the others to senders.
    void share_budgets(const std::shared_ptr<LogBudget>& senders,
                       const std::shared_ptr<LogBudget>& listed);
    // The counts of the lines left out here are flushed by calls that schedule runs later.
    void flush_by(const LeftOutLines::Schedule& schedule);
    // Writes the counts of the lines left out here now.
    void flush() { left_out_.write_all(); }
    // The windows kept, of kinds and of kinds and subjects.
    std::size_t windows() const { return windows_.size() + subjects_.size(); }

    // True when a line of kind (its first text) at level may be written now: false below
    // the log's threshold, and while the kind has used up its current window. It is charged
    // to no budget.
    bool allow(int level, const char* kind);
    // The same for a line of kind about subject (empty: none); listed: the listed program
    // the line is about (empty: none), which decides its budget. The counts that come before
    // the line are written when it may be.
    bool allow(int level, const char* kind, const std::string& subject, const std::string& listed);
    // One line of kind and pieces about subject when allow lets it through; what it writes
    // is charged to its budget.
    template <class... Pieces>
    void log_about(int level, const char* kind, const std::string& subject,
                   const std::string& listed, const Pieces&... pieces)
    {
        write_about(level, kind, subject, listed,
                    [&] { get_logger()->log(level, kind, pieces...); });
    }
    // The same with the lines that write writes, which begin with one of kind and are let
    // through or left out together; true when written.
    template <class Write>
    bool write_about(int level, const char* kind, const std::string& subject,
                     const std::string& listed, const Write& write)
    {
        if (!allow(level, kind, subject, listed))
            return false;
        const std::uint64_t before = get_log_stream().bytes();
        write();
        if (LogBudget* budget = budget_for(listed))
            budget->charge(get_log_stream().bytes() - before);
        return true;
    }
    // One line of kind and pieces when allow lets it through; once budgets are shared, a
    // line about no program, charged to the senders' budget. Pieces that cost something to
    // build are better built after allow, by the caller.
    template <class... Pieces> void log(int level, const char* kind, const Pieces&... pieces)
    {
        if (senders_)
            log_about(level, kind, std::string(), std::string(), pieces...);
        else if (allow(level, kind))
            get_logger()->log(level, kind, pieces...);
    }

private:
    // One kind's (or kind and subject's) current window.
    struct Window {
        Clock::time_point start;
        int written = 0;
    };
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    // Whether window has room for a line at now; begins a new window when the last is over.
    bool has_room(Window& window, Clock::time_point now) const;
    // The budget of a line about listed, none when no budgets are shared.
    LogBudget* budget_for(const std::string& listed) const;
    // Drops the windows that are over once there are too many; all of them when too many
    // are still under way.
    void prune(Clock::time_point now);

    int lines_;
    Clock::duration window_;
    Now now_;
    std::map<std::string, Window, std::less<>> windows_;
    // The lines about subjects, by kind and subject as the log writes it.
    std::map<std::pair<std::string, std::string>, Window> subjects_;
    std::shared_ptr<LogBudget> senders_;
    std::shared_ptr<LogBudget> listed_;
    // The lines left out that no budget counts.
    LeftOutLines left_out_;
};

} // namespace orvantis
