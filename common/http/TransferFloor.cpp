#include "http/TransferFloor.hpp"

namespace orvantis {

TransferFloor::TransferFloor(std::size_t bytes, Clock::duration window)
    : bytes_(bytes), window_(window)
{
}

void TransferFloor::start(Clock::time_point now)
{
    start_ = now;
    total_ = 0;
    arrivals_.clear();
}

void TransferFloor::add(std::size_t count, Clock::time_point now)
{
    if (count == 0 || !enabled())
        return;
    total_ += count;
    arrivals_.push_back(Arrival{now, total_});
    if (total_ < bytes_)
        return;
    // The oldest byte that counts is number total_ - bytes_ + 1: reads wholly before it
    // never count again.
    const std::uint64_t oldest = total_ - bytes_ + 1;
    while (arrivals_.front().end < oldest)
        arrivals_.pop_front();
}

TransferFloor::Clock::time_point TransferFloor::deadline() const
{
    // Before bytes_ have come, the window that matters began with the count.
    return (total_ < bytes_ ? start_ : arrivals_.front().time) + window_;
}

} // namespace orvantis
