/*
 * Decides whether a log line may be written, using a short window of lines and bytes and a slowly
 * refilled byte allowance that starts a fold once it is spent. For each line a caller asks admit,
 * then calls take_line or leave_out according to the answer, and charges the line's bytes after
 * writing it. Omitted lines are counted in left_out_; their counts come out through take_line or
 * the scheduled flush and are charged as well.
 */
#include "log/LogBudget.hpp"

#include "log/OutsideText.hpp"

#include <algorithm>
#include <limits>

namespace orvantis {

namespace {

// Beyond this many lines between two written in a fold the hour decides alone.
const unsigned long FOLD_GAP_LIMIT = 1UL << 30;

double seconds_between(LogBudget::Clock::time_point from, LogBudget::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

constexpr LogBudget::Clock::duration LogBudget::SURE_GAP;
constexpr LogBudget::Clock::duration LogBudget::LONGEST_GAP;

LogBudget::Limits LogBudget::senders()
{
    return Limits{LINES_PER_SECOND, BYTES_PER_SECOND, std::chrono::seconds(1), false};
}

LogBudget::Limits LogBudget::listed()
{
    return Limits{std::numeric_limits<int>::max(), BYTES_PER_SECOND, std::chrono::seconds(1),
                  true};
}

// With both window limits at their maximum the window does not fill in practice, so the allowance
// alone holds lines back.
LogBudget::Limits LogBudget::management()
{
    return Limits{std::numeric_limits<int>::max(), std::numeric_limits<std::size_t>::max(),
                  std::chrono::seconds(1), false};
}

// refilled_ is set through this->now(), which reads now_, so now_ must stay declared before it.
LogBudget::LogBudget(const Limits& limits, const Now& now)
    : limits_(limits), now_(now), refilled_(this->now())
{
}

void LogBudget::flush_by(const LeftOutLines::Schedule& schedule)
{
    left_out_.flush_by(schedule, [this] { flush(); });
}

void LogBudget::refill(Clock::time_point now)
{
    if (now > refilled_) {
        // The allowance may start below 0. From 0, regaining the half that ends a fold, 262144
        // bytes at 4 a second, takes 65536 seconds, about 18 hours.
        allowance_ = std::min(static_cast<double>(ALLOWANCE),
                              allowance_ + REFILL_PER_SECOND * seconds_between(refilled_, now));
        refilled_ = now;
    }
    if (folding_ && allowance_ >= ALLOWANCE / 2)
        folding_ = false;
}

void LogBudget::roll_window(Clock::time_point now)
{
    if (lines_written_ == 0 && bytes_written_ == 0) {
        start_ = now;
        return;
    }
    if (now - start_ < limits_.window)
        return;
    if (now - start_ < 2 * limits_.window) {
        // Only the excess carries over, and at most one window of bytes: with a limit of 2048,
        // 2500 taken leaves 452, while 5000 leaves 2048 and the next window starts full.
        lines_written_ = std::max(0, lines_written_ - limits_.lines);
        bytes_written_ = bytes_written_ > limits_.bytes
                             ? std::min<std::uint64_t>(bytes_written_ - limits_.bytes, limits_.bytes)
                             : 0;
    } else {
        lines_written_ = 0;
        bytes_written_ = 0;
    }
    start_ = now;
}

// During a fold each call counts as one line, so asking twice about the same line would shift the
// fold's sequence.
bool LogBudget::admit(const std::string& program)
{
    const Clock::time_point now = this->now();
    refill(now);
    if (!folding_ && allowance_ <= 0) {
        folding_ = true;
        since_ = 0;
        gap_ = 2;
        fold_written_ = now;
    }
    if (folding_)
        return fold_due(now);
    roll_window(now);
    if (lines_written_ < limits_.lines && bytes_written_ < limits_.bytes)
        return true;
    // Programs are kept as the log writes them, so that no sender makes one long.
    return limits_.sure_lines && !program.empty() && sure_due(outside(program).text(), now);
}

bool LogBudget::fold_due(Clock::time_point now)
{
    ++since_;
    if (since_ < gap_ && now - fold_written_ < LONGEST_GAP)
        return false;
    since_ = 0;
    // The cap keeps the doubling from overflowing: 2^30 doubled still fits a 32-bit unsigned long.
    gap_ = std::min(gap_ * 2, FOLD_GAP_LIMIT);
    return true;
}

bool LogBudget::sure_due(const std::string& program, Clock::time_point now) const
{
    const auto found = programs_.find(program);
    return found == programs_.end() || now - found->second >= SURE_GAP;
}

void LogBudget::take_line(const char* kind, const std::string& program)
{
    const Clock::time_point now = this->now();
    ++lines_written_;
    if (limits_.sure_lines && !program.empty())
        note_program(outside(program).text(), now);
    if (!folding_)
        return; // the counts come with the flush
    // The fold's line: what was left out of every kind comes with it, as much as it carries.
    charge(left_out_.write_some(kind, FOLD_COUNT_BYTES));
    // Restarts the hour that both fold_due and flush measure.
    fold_written_ = now;
    if (!left_out_.empty())
        left_out_.request_flush(fold_wait(now));
}

void LogBudget::charge(std::uint64_t bytes)
{
    bytes_written_ += bytes;
    allowance_ -= static_cast<double>(bytes);
}

void LogBudget::note_program(const std::string& program, Clock::time_point now)
{
    const auto found = programs_.find(program);
    if (found != programs_.end()) {
        found->second = now;
        return;
    }
    // Expired programs go first; the oldest is erased only if that frees no place. A program
    // already in the map returned above and displaces no other.
    if (programs_.size() >= PROGRAM_LIMIT) {
        // A program without a line for SURE_GAP is sure of its next one anyway.
        for (auto entry = programs_.begin(); entry != programs_.end();)
            entry = now - entry->second >= SURE_GAP ? programs_.erase(entry) : std::next(entry);
    }
    if (programs_.size() >= PROGRAM_LIMIT)
        programs_.erase(std::min_element(programs_.begin(), programs_.end(),
                                         [](const auto& a, const auto& b) {
                                             return a.second < b.second;
                                         }));
    programs_.emplace(program, now);
}

void LogBudget::leave_out(int level, const char* kind, const std::string& subject)
{
    // add returns bytes only when a further kind forced the held counts out.
    charge(left_out_.add(level, kind, subject, now()));
}

void LogBudget::flush()
{
    const Clock::time_point now = this->now();
    refill(now);
    if (!folding_) {
        charge(left_out_.write_all());
        return;
    }
    // A fold that gets no line within the hour still writes its counts; one that gets lines
    // has them come with its hourly line.
    if (now - fold_written_ >= LONGEST_GAP + LeftOutLines::DELAY) {
        charge(left_out_.write_some(nullptr, FOLD_COUNT_BYTES));
        fold_written_ = now;
    }
    if (!left_out_.empty())
        left_out_.request_flush(fold_wait(now));
}

LogBudget::Clock::duration LogBudget::fold_wait(Clock::time_point now) const
{
    // The same sum as in flush's test, so a call that comes after this wait finds the test true
    // unless a line was written meanwhile.
    const Clock::duration hourly = fold_written_ + LONGEST_GAP + LeftOutLines::DELAY - now;
    // The extra second lets the refill reach the half before the call runs. With 4000 bytes
    // missing the wait is 1001 seconds, shorter than the 3603 that follow a line just written.
    const double to_half = (ALLOWANCE / 2 - allowance_) / REFILL_PER_SECOND + 1;
    const Clock::duration half =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(to_half));
    // The floor of one second keeps a time already past from asking for flushes in a tight loop.
    return std::max(Clock::duration(std::chrono::seconds(1)), std::min(hourly, half));
}

} // namespace orvantis
