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
    Record& record = records_[address];
    if (record.failures == 0) {
        record.start = now;
        starts_.emplace_back(now, address);
    }
    ++record.failures;
}

void UserCheckLimit::expire(Clock::time_point now)
{
    while (!starts_.empty() && now - starts_.front().first >= window_) {
        const auto found = records_.find(starts_.front().second);
        if (found != records_.end() && found->second.start == starts_.front().first)
            records_.erase(found);
        starts_.pop_front();
    }
}

} // namespace update
} // namespace orvantis
