#include "log/LogLimiter.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"

namespace orvantis {

LogLimiter::LogLimiter(int lines, Clock::duration window)
    : lines_(lines), window_(window), budget_(std::make_shared<LogBudget>())
{
}

bool LogLimiter::has_room(Window& window, int lines, Clock::time_point now) const
{
    if (window.written == 0 || now - window.start >= window_) {
        window.start = now;
        window.written = 0;
    }
    return window.written < lines;
}

void LogLimiter::report_left_out(int level, Window& window, const char* kind,
                                 const std::string* subject)
{
    if (window.left_out == 0)
        return;
    if (subject)
        get_logger()->log(level, "Left out similar lines:", window.left_out, ",like:", kind,
                          outside(*subject));
    else
        get_logger()->log(level, "Left out similar lines:", window.left_out, ",like:", kind);
    window.left_out = 0;
}

bool LogLimiter::allow(int level, const char* kind)
{
    if (!should_log(level))
        return false;
    Window& window = windows_[kind];
    if (!has_room(window, lines_, Clock::now())) {
        ++window.left_out;
        return false;
    }
    ++window.written;
    report_left_out(level, window, kind, nullptr);
    return true;
}

bool LogLimiter::allow(int level, const char* kind, const std::string& subject, bool shared)
{
    if (!should_log(level))
        return false;
    const Clock::time_point now = Clock::now();
    prune(now);
    const std::string cut = outside(subject).text();
    Window& window = subjects_[std::make_pair(std::string(kind), cut)];
    if (!has_room(window, lines_, now) || (shared && !budget_->has_room(now))) {
        ++window.left_out;
        return false;
    }
    ++window.written;
    if (shared)
        budget_->take_line();
    // Counts of windows dropped earlier come with the kind's next line.
    report_left_out(level, windows_[kind], kind, nullptr);
    report_left_out(level, window, kind, &cut);
    return true;
}

void LogLimiter::prune(Clock::time_point now)
{
    if (subjects_.size() < WINDOW_LIMIT)
        return;
    for (auto entry = subjects_.begin(); entry != subjects_.end();) {
        if (now - entry->second.start < window_) {
            ++entry;
            continue;
        }
        windows_[entry->first.first].left_out += entry->second.left_out;
        entry = subjects_.erase(entry);
    }
    // Still too many within one window: their counts go to their kinds.
    if (subjects_.size() < WINDOW_LIMIT)
        return;
    for (const auto& entry : subjects_)
        windows_[entry.first.first].left_out += entry.second.left_out;
    subjects_.clear();
}

} // namespace orvantis
