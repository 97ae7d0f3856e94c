#include "SenderCheck.hpp"

#include "util/TrustedExecutable.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

const SenderCheck::Verdict NOT_FOUND = {false, std::nullopt, false, {}};

// The lookups of a second are spread over this many parts of it: 20 in any fifth of a
// second with the daemon's 100, as many as the items it keeps.
const std::size_t BUDGET_PARTS = 5;

// The share of the loop's time that searches may take (a tenth), and the most they may
// take at once.
const int SEARCH_TIME_SHARE = 10;
const SenderCheck::Clock::duration SEARCH_TIME_LIMIT = std::chrono::milliseconds(50);

std::size_t lookups_per_part(std::size_t per_second)
{
    return per_second == 0 ? 0 : std::max<std::size_t>(1, per_second / BUDGET_PARTS);
}

} // namespace

SenderCheck::SenderCheck(Clock::duration refusal_memory, std::size_t lookups_per_second,
                         Lookup lookup, ProgramSearch search)
    : refusal_memory_(refusal_memory), lookup_(std::move(lookup)), search_(std::move(search)),
      lookups_(lookups_per_part(lookups_per_second)),
      budget_window_(lookups_per_second == 0
                         ? Clock::duration::zero()
                         : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) *
                               static_cast<Clock::rep>(lookups_.size()) /
                               static_cast<Clock::rep>(lookups_per_second)),
      next_lookup_(0), lookups_made_(0), search_time_(SEARCH_TIME_LIMIT),
      search_time_at_(Clock::time_point::min()), checked_datagram_(0), checked_(NOT_FOUND)
{
}

bool SenderCheck::judge(Verdict& verdict, const UdpSocketRow& row, unsigned short port)
{
    if (row.port != port)
        return true;
    if (!is_trusted_owner(row.uid)) {
        verdict = {false, row.uid, false, {}};
        return false;
    }
    if (verdict.sockets.size() == PORT_SOCKET_LIMIT) {
        verdict = {false, std::nullopt, true, {}};
        return false;
    }
    verdict.trusted = true;
    verdict.sockets.push_back(row.inode);
    return true;
}

std::string SenderCheck::refusal_text(const Verdict& verdict)
{
    if (verdict.stranger)
        return std::to_string(*verdict.stranger);
    if (verdict.crowded)
        return "more than " + std::to_string(PORT_SOCKET_LIMIT) + " sockets on the port";
    return "not found";
}

SenderCheck::Verdict SenderCheck::check(const boost::asio::ip::udp::endpoint& sender,
                                        std::uint64_t datagram, Clock::time_point now)
{
    // The frames of one datagram share its sender and the verdict on it.
    if (datagram != 0 && datagram == checked_datagram_)
        return checked_;
    checked_datagram_ = datagram;
    if (const Verdict* refusal = remembered(sender.port(), now))
        checked_ = *refusal;
    else if (!take_lookup(now))
        checked_ = NOT_FOUND; // not remembered: nothing was learnt of the sender
    else
        checked_ = look_up(sender.port(), now);
    return checked_;
}

bool SenderCheck::check_program(const Verdict& port, const std::string& program,
                                Clock::time_point now, std::string& reason)
{
    // Never remembered: a user could otherwise keep a program's own port refused by
    // sending beside it.
    if (!port.trusted) {
        reason = refusal_text(port);
        return false;
    }
    if (!has_search_time(now) || !take_lookup(now)) {
        reason = refusal_text(NOT_FOUND);
        return false;
    }
    const Clock::time_point began = Clock::now();
    const bool found = search_(program, port.sockets, reason);
    search_time_ -= Clock::now() - began;
    return found;
}

bool SenderCheck::has_search_time(Clock::time_point now)
{
    if (search_time_at_ != Clock::time_point::min() && now > search_time_at_)
        search_time_ = std::min(SEARCH_TIME_LIMIT,
                                search_time_ + (now - search_time_at_) / SEARCH_TIME_SHARE);
    search_time_at_ = std::max(search_time_at_, now);
    return search_time_ > Clock::duration::zero();
}

const SenderCheck::Verdict* SenderCheck::remembered(unsigned short port, Clock::time_point now)
{
    while (!refusal_order_.empty()) {
        const auto oldest = refusals_.find(refusal_order_.front());
        if (oldest != refusals_.end() && oldest->second.until > now)
            break;
        if (oldest != refusals_.end())
            refusals_.erase(oldest);
        refusal_order_.pop_front();
    }
    const auto found = refusals_.find(port);
    return found == refusals_.end() ? nullptr : &found->second.verdict;
}

bool SenderCheck::take_lookup(Clock::time_point now)
{
    if (lookups_.empty())
        return false;
    if (lookups_made_ == lookups_.size() && now - lookups_[next_lookup_] < budget_window_)
        return false;
    lookups_[next_lookup_] = now;
    next_lookup_ = (next_lookup_ + 1) % lookups_.size();
    lookups_made_ = std::min(lookups_made_ + 1, lookups_.size());
    return true;
}

SenderCheck::Verdict SenderCheck::look_up(unsigned short port, Clock::time_point now)
{
    Verdict verdict = NOT_FOUND;
    std::string error;
    if (!lookup_(
            port, [&](const UdpSocketRow& row) { return judge(verdict, row, port); }, error)) {
        failure_log_.log(LOG_ERROR, "Sender lookup failed,info:", error);
        return NOT_FOUND;
    }
    // What the port's sockets are decides, whoever sent from it.
    if (verdict.stranger || verdict.crowded) {
        refusals_[port] = {verdict, now + refusal_memory_};
        refusal_order_.push_back(port);
    }
    return verdict;
}

} // namespace update
} // namespace orvantis
