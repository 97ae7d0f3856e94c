/*
 * Decides which repeats of a line are written; the caller writes the line itself when allow
 * returns true. allow looks up the cause and either joins the line to the occurrence under way or
 * calls begin, which asks due about a new occurrence and has report write the pending count first.
 * reset, clear and drop_oldest write such counts before they forget a cause.
 */
#include "log/RepeatedLines.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"

#include <algorithm>

namespace orvantis {

namespace {

// Beyond this many repeats between two written lines the hour decides alone.
const unsigned long GAP_LIMIT = 1UL << 30;

} // namespace

constexpr RepeatedLines::Clock::duration RepeatedLines::EVERY_TIME;
constexpr RepeatedLines::Clock::duration RepeatedLines::LONGEST_GAP;
constexpr RepeatedLines::Clock::duration RepeatedLines::TOGETHER;

RepeatedLines::RepeatedLines(const Now& now) : now_(now) {}

bool RepeatedLines::allow(int level, const char* kind, const std::string& cause_text)
{
    if (!should_log(level))
        return false;
    const Clock::time_point now = this->now();
    // A cause comes from outside (a path, an address): it is kept as the log writes it.
    const std::string name = outside(cause_text).text();
    CauseMap::iterator found = causes_.find(name);
    if (found == causes_.end()) {
        // Room is made before the insertion: a new Cause has began at the clock's epoch and could
        // itself be taken for the oldest.
        if (causes_.size() >= CAUSE_LIMIT)
            drop_oldest();
        found = causes_.emplace(name, Cause()).first;
    }
    Cause& cause = found->second;
    const bool new_kind = cause.had.find(kind) == cause.had.end();
    if (new_kind)
        cause.had.emplace(kind);
    if (!cause.current.empty() && now - cause.began < TOGETHER) {
        // It goes with the occurrence under way.
        if (cause.written || new_kind)
            return true;
        // Counted under the kind that began the occurrence, not this line's own. The find succeeds
        // because begin sets current to a key of kinds, and no single kind is ever removed.
        ++cause.kinds.find(cause.current)->second.left_out;
        return false;
    }
    return begin(cause, kind, level, now, name);
}

bool RepeatedLines::begin(Cause& cause, const char* kind, int level, Clock::time_point now,
                          const std::string& name)
{
    auto found = cause.kinds.find(kind);
    bool written = true;
    // A kind that so far only came along with another is new here too, so its first occurrence is
    // written and its five minutes start now.
    if (found == cause.kinds.end()) {
        found = cause.kinds.emplace(kind, Repeats()).first;
        found->second.first = now;
    } else {
        written = due(found->second, now);
    }
    Repeats& repeats = found->second;
    repeats.level = level;
    cause.current = found->first;
    cause.began = now;
    cause.written = written;
    if (!written) {
        ++repeats.left_out;
        return false;
    }
    // Comes before the return, so that the count stands ahead of the line the caller then writes.
    report(repeats, found->first, name);
    repeats.written = now;
    return true;
}

bool RepeatedLines::due(Repeats& repeats, Clock::time_point now)
{
    if (now - repeats.first < EVERY_TIME)
        return true;
    // Once the five minutes are over, with gap at 2, the first repeat is left out and the second
    // written; gap becomes 4, so three are left out and the fourth written. A line written because
    // an hour has passed doubles gap as well.
    ++repeats.since;
    if (repeats.since < repeats.gap && now - repeats.written < LONGEST_GAP)
        return false;
    repeats.since = 0;
    repeats.gap = std::min(repeats.gap * 2, GAP_LIMIT);
    return true;
}

void RepeatedLines::report(Repeats& repeats, const std::string& kind, const std::string& cause)
{
    if (repeats.left_out == 0)
        return;
    if (should_log(repeats.level)) {
        if (cause.empty())
            get_logger()->log(repeats.level, "Left out similar lines:", repeats.left_out,
                              ",like:", kind);
        else
            get_logger()->log(repeats.level, "Left out similar lines:", repeats.left_out,
                              ",like:", kind, ",for:", cause);
    }
    // Also cleared when the threshold has risen above the level; that count is then not written
    // later.
    repeats.left_out = 0;
}

void RepeatedLines::report_all(Cause& cause, const std::string& name)
{
    for (auto& entry : cause.kinds)
        report(entry.second, entry.first, name);
}

void RepeatedLines::reset(const std::string& cause_text)
{
    // The name must be cut as allow cuts it, or a long cause would not be found.
    const CauseMap::iterator found = causes_.find(outside(cause_text).text());
    if (found == causes_.end())
        return;
    report_all(found->second, found->first);
    causes_.erase(found);
}

void RepeatedLines::clear()
{
    for (auto& entry : causes_)
        report_all(entry.second, entry.first);
    causes_.clear();
}

bool RepeatedLines::has_had(const std::string& cause_text, const char* kind) const
{
    const CauseMap::const_iterator found = causes_.find(outside(cause_text).text());
    // True also for a kind whose line was left out, as allow records the kind before it decides.
    return found != causes_.end() && found->second.had.find(kind) != found->second.had.end();
}

void RepeatedLines::drop_oldest()
{
    // Needs at least one cause, since the result is dereferenced; allow calls this only at
    // CAUSE_LIMIT.
    const CauseMap::iterator oldest =
        std::min_element(causes_.begin(), causes_.end(), [](const auto& a, const auto& b) {
            return a.second.began < b.second.began;
        });
    report_all(oldest->second, oldest->first);
    causes_.erase(oldest);
}

bool allow_line(const boost::shared_ptr<RepeatedLines>& lines, int level, const char* kind,
                const std::string& cause)
{
    return lines ? lines->allow(level, kind, cause) : should_log(level);
}

} // namespace orvantis
