/*
 * Decides which failures in an unbroken run get a log line, and closes the run with a notice once
 * a save lands. Both paths that write first report and clear the count of skipped lines.
 */
#include "items/ItemsSaveLog.hpp"

#include "log/Logger.hpp"

namespace orvantis {
namespace update {

constexpr ItemsSaveLog::Clock::duration ItemsSaveLog::EVERY_LINE;
constexpr ItemsSaveLog::Clock::duration ItemsSaveLog::LONGEST_GAP;

namespace {

const char* const FAILED = "Save update items failed:";

} // namespace

bool ItemsSaveLog::would_write(Clock::time_point now) const
{
    // With gap_ at 2, one line is left out and the next is written (1 + 1 >= 2); at 4, three are
    // left out.
    return failures_ == 0 || now - first_ < EVERY_LINE || left_out_ + 1 >= gap_ ||
           now - last_written_ >= LONGEST_GAP;
}

void ItemsSaveLog::failed(const std::string& error, Clock::time_point now, bool last)
{
    const bool write = last || would_write(now);
    // would_write has to be asked before this count goes up, since zero failures is how it knows
    // the first of a run.
    if (failures_++ == 0)
        first_ = now;
    if (!write) {
        ++left_out_;
        return;
    }
    // Once every line has been written for a while, each one written comes twice as many
    // failures after the one before.
    if (now - first_ >= EVERY_LINE)
        gap_ *= 2;
    last_written_ = now;
    report_left_out();
    log_error(FAILED, error);
}

void ItemsSaveLog::landed()
{
    if (failures_ == 0)
        return;
    report_left_out();
    if (should_log(LOG_NOTIFY))
        get_logger()->log(LOG_NOTIFY, "Save update items done,after failed tries:", failures_);
    failures_ = 0;
    gap_ = FIRST_GAP;
}

void ItemsSaveLog::report_left_out()
{
    if (left_out_ == 0)
        return;
    if (should_log(LOG_ERROR))
        get_logger()->log(LOG_ERROR, "Left out similar lines:", left_out_, ",like:", FAILED);
    left_out_ = 0;
}

} // namespace update
} // namespace orvantis
