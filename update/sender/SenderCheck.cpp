#include "sender/SenderCheck.hpp"

#include "util/TrustedExecutable.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

const SenderCheck::Verdict NOT_FOUND = {false, std::nullopt, false, {}};

// The lookups of a second are spread over this many parts of it: 20 in any fifth of a
// second with the daemon's 100, as many as the items it keeps.
const std::size_t BUDGET_PARTS = 5;

std::size_t lookups_per_part(std::size_t per_second)
{
    return per_second == 0 ? 0 : std::max<std::size_t>(1, per_second / BUDGET_PARTS);
}

bool is_loopback(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .is_loopback();
    return address.is_loopback();
}

// Whether the socket may be the one that a sender sent from: one connected to another peer
// takes no datagram of the daemon's, so no program talks to the daemon through it.
bool may_vouch(const UdpSocketRow& row, unsigned short own_port)
{
    return !row.connected() || (row.remote_port == own_port && is_loopback(row.remote_address));
}

} // namespace

SenderCheck::SenderCheck(Clock::duration refusal_memory, std::size_t lookups_per_second,
                         Lookup lookup)
    : refusal_memory_(refusal_memory), lookup_(std::move(lookup)), own_port_(0),
      lookups_(lookups_per_part(lookups_per_second)),
      budget_window_(lookups_per_second == 0
                         ? Clock::duration::zero()
                         : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) *
                               static_cast<Clock::rep>(lookups_.size()) /
                               static_cast<Clock::rep>(lookups_per_second)),
      next_lookup_(0), lookups_made_(0), checked_datagram_(0), checked_(NOT_FOUND)
{
}

bool SenderCheck::judge(Verdict& verdict, const UdpSocketRow& row, unsigned short port,
                        unsigned short own_port)
{
    if (row.port != port)
        return true;
    if (!is_trusted_owner(row.uid)) {
        verdict = {false, row.uid, false, {}};
        return false;
    }
    if (verdict.trusted_sockets == PORT_SOCKET_LIMIT) {
        verdict = {false, std::nullopt, true, {}};
        return false;
    }
    verdict.trusted = true;
    ++verdict.trusted_sockets;
    if (may_vouch(row, own_port))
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
            port, [&](const UdpSocketRow& row) { return judge(verdict, row, port, own_port_); },
            error)) {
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
