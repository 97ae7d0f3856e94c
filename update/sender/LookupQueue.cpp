/*
 * Decides which port is looked up next and paces the lookups by the time they cost. The calls go
 * in a round: add, ready_at for the earliest start, take, then charge with the times of the run,
 * which lowers the balance that ready_at reads. The set waiting_ mirrors the two deques, so each
 * change of one must reach the other.
 */
#include "sender/LookupQueue.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

// The share is kept above zero because ready_at divides by it.
LookupQueue::LookupQueue(double share, Clock::duration burst)
    : share_(std::min(1.0, std::max(1e-12, share))), burst_(burst), saved_(burst),
      saved_at_(Clock::now())
{
}

void LookupQueue::add(unsigned short port, bool listed)
{
    if (!waiting_.insert(port).second)
        return;
    (listed ? listed_ : others_).push_back(port);
}

void LookupQueue::remove(unsigned short port)
{
    if (waiting_.erase(port) == 0)
        return;
    for (std::deque<unsigned short>* ports : {&listed_, &others_}) {
        const auto found = std::find(ports->begin(), ports->end(), port);
        if (found != ports->end()) {
            ports->erase(found);
            return;
        }
    }
}

LookupQueue::Clock::duration LookupQueue::saved(Clock::time_point now) const
{
    if (now <= saved_at_)
        return saved_;
    const auto earned = std::chrono::duration_cast<Clock::duration>((now - saved_at_) * share_);
    return std::min(burst_, saved_ + earned);
}

LookupQueue::Clock::time_point LookupQueue::ready_at(Clock::time_point now) const
{
    const Clock::duration left = saved(now);
    if (left >= Clock::duration::zero() || share_ >= 1.0)
        return now;
    // The time in which the share earns back what the last lookups overspent, and a tick.
    const double wait = std::min(3600.0, std::chrono::duration<double>(-left).count() / share_);
    // With a share of 0.1, a debt of 20 ms gives a wait of 200 ms. The cap of an hour keeps the
    // cast in range for a tiny share.
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)) +
           Clock::duration(1);
}

unsigned short LookupQueue::take()
{
    std::deque<unsigned short>& from = listed_.empty() ? others_ : listed_;
    const unsigned short port = from.front();
    from.pop_front();
    waiting_.erase(port);
    return port;
}

void LookupQueue::charge(Clock::time_point begun, Clock::time_point ended)
{
    // With a share of 0.1, 10 ms saved and a burst of 50 ms, a lookup of 50 ms ending 100 ms after
    // saved_at_ leaves 10 + 10 - 50 = -30 ms.
    saved_ = saved(std::max(ended, saved_at_)) - std::max(Clock::duration::zero(), ended - begun);
    saved_at_ = std::max(ended, saved_at_);
}

} // namespace update
} // namespace orvantis
