#pragma once

#include "log/LeftOutLines.hpp"

#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace orvantis {

// A budget of the log lines that senders cause, which several limiters share, however many
// senders, kinds and subjects there are: lines and bytes a second, and a day's allowance of
// bytes. Once the allowance is empty its lines are folded until it is half full again: the
// 2nd line after the fold began is written, the 4th after that, the 8th..., and at least one
// an hour. A budget of listed programs also keeps each program it names sure of a line every
// SURE_GAP, whatever the others' lines took. The lines that it or its limiters leave out are
// counted here, and every count line is charged but never held back: the counts come by a
// flush LeftOutLines::DELAY after the first line left out, and while a fold lasts with the
// fold's lines (or its hourly flush). A line may be written while there is room; what it took is charged once it is
// written, and a window's overshoot is taken from the next one.
class LogBudget {
public:
    typedef std::chrono::steady_clock Clock;
    typedef boost::function<Clock::time_point()> Now;
    static constexpr int LINES_PER_SECOND = 20;
    static constexpr std::size_t BYTES_PER_SECOND = 2048;
    // The day's allowance, and how many bytes of it come back each second.
    static constexpr std::uint64_t ALLOWANCE = 512 * 1024;
    static constexpr std::uint64_t REFILL_PER_SECOND = 4;
    // How often each listed program is sure of a line, and how many programs are followed.
    static constexpr Clock::duration SURE_GAP = std::chrono::seconds(10);
    static constexpr std::size_t PROGRAM_LIMIT = 20;
    // The longest time between two lines written while a fold lasts.
    static constexpr Clock::duration LONGEST_GAP = std::chrono::hours(1);
    // The bytes of counts that come with one line of a fold, or its first count alone.
    static constexpr std::uint64_t FOLD_COUNT_BYTES = 1024;

    struct Limits {
        int lines;
        std::size_t bytes;
        Clock::duration window;
        // Whether each program named is sure of a line every SURE_GAP.
        bool sure_lines;
    };
    // The budget of the senders who are neither a listed program nor from its port: 20 lines
    // and 2 KiB a second.
    static Limits senders();
    // The budget of the lines about listed programs: 2 KiB a second, with the sure lines.
    static Limits listed();
    // The budget of the lines that the management port's requests cause, whose kinds keep
    // them to a few a second: the day's allowance alone.
    static Limits management();

    // now: the clock (the steady clock when empty).
    explicit LogBudget(const Limits& limits = senders(), const Now& now = Now());

    // The counts are flushed by calls that schedule runs later.
    void flush_by(const LeftOutLines::Schedule& schedule);
    // Whether a line about program (empty: none) may be written now.
    bool admit(const std::string& program);
    // A line of kind about program was admitted and is about to be written: counts the line,
    // and writes the counts that come before a fold's line.
    void take_line(const char* kind, const std::string& program);
    // The lines let through took bytes.
    void charge(std::uint64_t bytes);
    // A line of kind at level about subject (as the log writes it) was left out.
    void leave_out(int level, const char* kind, const std::string& subject);
    // Writes the counts: every one, or while a fold lasts those of its hourly line.
    void flush();

    bool folding() const { return folding_; }
    // The programs whose last line is kept, for the sure lines.
    std::size_t programs() const { return programs_.size(); }
    // The kinds whose lines left out are counted.
    std::size_t counted_kinds() const { return left_out_.kinds(); }
    // The allowance as of the last line or flush: may be below 0 by the lines that a fold
    // wrote.
    double allowance() const { return allowance_; }

private:
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    // Adds what came back of the allowance since the last time, and ends a fold that has
    // got its half back.
    void refill(Clock::time_point now);
    // Begins a new window when the last is over, with what the last one took beyond it.
    void roll_window(Clock::time_point now);
    // Whether the fold's next line, at now, is written.
    bool fold_due(Clock::time_point now);
    // Whether program has had no line for SURE_GAP.
    bool sure_due(const std::string& program, Clock::time_point now) const;
    // Notes program's line at now, the oldest program forgotten beyond the limit.
    void note_program(const std::string& program, Clock::time_point now);
    // When the fold is next due to write its counts without a line: at its hourly line, or
    // when it ends.
    Clock::duration fold_wait(Clock::time_point now) const;

    Limits limits_;
    Now now_;
    // The window: when it began, the lines and bytes it took.
    Clock::time_point start_;
    int lines_written_ = 0;
    std::uint64_t bytes_written_ = 0;
    // The day's allowance, as of refilled_.
    double allowance_ = static_cast<double>(ALLOWANCE);
    Clock::time_point refilled_;
    // The fold: lines since its last one written, how many it takes for the next, and when
    // its last line (or count) was written.
    bool folding_ = false;
    unsigned long since_ = 0;
    unsigned long gap_ = 2;
    Clock::time_point fold_written_;
    // The time of each program's last line, for the sure lines.
    std::map<std::string, Clock::time_point, std::less<>> programs_;
    LeftOutLines left_out_;
};

} // namespace orvantis
