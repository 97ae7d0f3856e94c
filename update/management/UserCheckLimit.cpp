/*
 * Counts failures per address in a map and keeps the window starts in a queue, where each record
 * has exactly one entry, so expiring and making room both just drop the front.
 */
#include "management/UserCheckLimit.hpp"

namespace orvantis {
namespace update {

UserCheckLimit::UserCheckLimit(Clock::duration window) : window_(window) {}

bool UserCheckLimit::allows(const Address& address, bool& warn)
{
    warn = false;
    expire(Clock::now());
    const auto found = records_.find(address);
    if (found == records_.end() || found->second.failures < FAILURES)
        return true;
    warn = !found->second.warned;
    found->second.warned = true;
    return false;
}

void UserCheckLimit::failed(const Address& address)
{
    const Clock::time_point now = Clock::now();
    expire(now);
    // An address already counted needs no room, so its failure pushes nobody out.
    if (records_.size() >= ADDRESS_LIMIT && records_.count(address) == 0)
        forget_oldest();
    Record& record = records_[address];
    // Later failures leave the start alone, so the window does not slide.
    if (record.failures == 0) {
        record.start = now;
        starts_.emplace_back(now, address);
    }
    ++record.failures;
}

void UserCheckLimit::expire(Clock::time_point now)
{
    while (!starts_.empty() && now - starts_.front().first >= window_)
        forget_oldest();
}

void UserCheckLimit::forget_oldest()
{
    // Each window stands once in the order: the first is its record's own.
    records_.erase(starts_.front().second);
    starts_.pop_front();
}

} // namespace update
} // namespace orvantis
