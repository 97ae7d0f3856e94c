/*
 * Limits how many lines of a kind, or of a kind about one subject, are logged within a time
 * window. Both forms of allow check the level first, then the window, and either record the line
 * as written or count it as left out. The form with a subject also asks a shared budget when there
 * is one, and that budget then keeps the counts instead of this object.
 */
#include "log/LogLimiter.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"

namespace orvantis {

LogLimiter::LogLimiter(int lines, Clock::duration window, const Now& now)
    : lines_(lines), window_(window), now_(now)
{
}

void LogLimiter::share_budgets(const std::shared_ptr<LogBudget>& senders,
                               const std::shared_ptr<LogBudget>& listed)
{
    senders_ = senders;
    listed_ = listed;
}

void LogLimiter::flush_by(const LeftOutLines::Schedule& schedule)
{
    left_out_.flush_by(schedule, [this] { flush(); });
}

// A window starts with the first line asked about, not at fixed clock steps. The caller raises
// written itself, once the line is really let through.
bool LogLimiter::has_room(Window& window, Clock::time_point now) const
{
    if (window.written == 0 || now - window.start >= window_) {
        window.start = now;
        window.written = 0;
    }
    return window.written < lines_;
}

bool LogLimiter::allow(int level, const char* kind)
{
    if (!should_log(level))
        return false;
    const Clock::time_point now = this->now();
    auto found = windows_.find(kind);
    if (found == windows_.end())
        found = windows_.emplace(kind, Window()).first;
    if (!has_room(found->second, now)) {
        left_out_.add(level, kind, std::string(), now);
        return false;
    }
    ++found->second.written;
    left_out_.write(kind);
    return true;
}

bool LogLimiter::allow(int level, const char* kind, const std::string& subject,
                       const std::string& listed)
{
    if (!should_log(level))
        return false;
    const Clock::time_point now = this->now();
    // Must run before the reference to the window is taken, since it can erase entries of
    // subjects_.
    prune(now);
    const std::string cut = subject.empty() ? std::string() : outside(subject).text();
    Window& window = subjects_[std::make_pair(std::string(kind), cut)];
    LogBudget* const budget = budget_for(listed);
    // The window is asked first, so a line it refuses never reaches admit and does not advance the
    // budget's fold.
    if (!has_room(window, now) || (budget && !budget->admit(listed))) {
        if (budget)
            budget->leave_out(level, kind, cut);
        else
            left_out_.add(level, kind, cut, now);
        return false;
    }
    ++window.written;
    if (budget)
        budget->take_line(kind, listed);
    else
        left_out_.write(kind);
    return true;
}

// A listed program falls back to senders_ when no listed budget is set; null makes allow keep its
// counts in left_out_.
LogBudget* LogLimiter::budget_for(const std::string& listed) const
{
    if (!listed.empty() && listed_)
        return listed_.get();
    return senders_.get();
}

void LogLimiter::prune(Clock::time_point now)
{
    if (subjects_.size() < WINDOW_LIMIT)
        return;
    // Dropping a window that is over changes no answer, since has_room would restart it anyway.
    for (auto entry = subjects_.begin(); entry != subjects_.end();)
        entry = now - entry->second.start < window_ ? std::next(entry) : subjects_.erase(entry);
    // Still too many within one window: they all begin again. Their counts are kept apart.
    if (subjects_.size() >= WINDOW_LIMIT)
        subjects_.clear();
}

} // namespace orvantis
