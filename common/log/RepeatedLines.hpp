#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace orvantis {

// Folds the lines that repeat for as long as their cause lasts: a server name that does
// not resolve, an address that never answers, a program that cannot be started. A line of
// one kind and cause is written every time for the first 5 minutes of its repeats; then
// only the 2nd repeat after the last one written, the 4th after that, the 8th..., and at
// least one an hour. A written line that follows some left out is preceded by
// "Left out similar lines:<n>,like:<kind>,for:<cause>" (no ",for:" for an empty cause),
// n counting the lines left out. The lines of one cause that come within a second of the
// first of them are one occurrence, written or left out together as the first is; a kind
// that the cause has not had yet is written all the same. When the cause's state changes
// (an answer, a registration, a start), reset: its next line is written at once, and the
// count starts again.
class RepeatedLines {
public:
    typedef std::chrono::steady_clock Clock;
    typedef boost::function<Clock::time_point()> Now;
    // How long every repeat of a kind is written, from its first line.
    static constexpr Clock::duration EVERY_TIME = std::chrono::minutes(5);
    // The longest time between two written lines of a kind that repeats.
    static constexpr Clock::duration LONGEST_GAP = std::chrono::hours(1);
    // How long after the first line of an occurrence the cause's lines belong to it.
    static constexpr Clock::duration TOGETHER = std::chrono::seconds(1);
    // The most causes followed; beyond, the one whose last line is the oldest is dropped.
    static constexpr std::size_t CAUSE_LIMIT = 256;

    // now: the clock (the steady clock when empty).
    explicit RepeatedLines(const Now& now = Now());

    // Whether a line of kind (its first text) about cause, at level, is written now: false
    // below the log's threshold (and nothing is counted), and for a repeat left out.
    bool allow(int level, const char* kind, const std::string& cause);
    // The state of cause changed: how many of its lines were left out is written, and its
    // next line is written at once.
    void reset(const std::string& cause);
    // The same for every cause.
    void clear();
    // Whether cause had a line of kind since its last reset.
    bool has_had(const std::string& cause, const char* kind) const;
    bool empty() const { return causes_.empty(); }

private:
    // The repeats of one kind of line that begins occurrences of a cause.
    struct Repeats {
        Clock::time_point first;
        Clock::time_point written;
        int level = 0;
        // Occurrences since the last one written, and how many it takes for the next.
        unsigned long since = 0;
        unsigned long gap = 2;
        // Lines of its occurrences left out since the last one written.
        unsigned long left_out = 0;
    };
    // One cause: the kinds that began its occurrences, and every kind it had.
    struct Cause {
        std::map<std::string, Repeats, std::less<>> kinds;
        // Every kind of line the cause had, also those that only came with another.
        std::set<std::string, std::less<>> had;
        // The occurrence under way: its first kind, when it began, whether it is written.
        std::string current;
        Clock::time_point began;
        bool written = false;
    };
    typedef std::map<std::string, Cause, std::less<>> CauseMap;

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    // Begins an occurrence of cause (named name) with a line of kind; whether it is written.
    bool begin(Cause& cause, const char* kind, int level, Clock::time_point now,
               const std::string& name);
    // Whether the next occurrence of repeats, at now, is written.
    static bool due(Repeats& repeats, Clock::time_point now);
    // Writes how many lines like kind of cause were left out, if any, and counts afresh.
    static void report(Repeats& repeats, const std::string& kind, const std::string& cause);
    // The same for every kind of cause (named name).
    static void report_all(Cause& cause, const std::string& name);
    // Drops the cause whose last occurrence began longest ago, its counts written.
    void drop_oldest();

    Now now_;
    CauseMap causes_;
};

// Whether a line of kind about cause, at level, is written: as lines decide when there are
// any, else as the log's threshold says.
bool allow_line(const boost::shared_ptr<RepeatedLines>& lines, int level, const char* kind,
                const std::string& cause);

} // namespace orvantis
