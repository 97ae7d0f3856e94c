/*
 * Judges a sender's port by the sockets bound to it, and keeps refusals for a limited time so that
 * the port need not be read again. look_up passes the rows through judge, which builds up one
 * Verdict and can end the reading early; learn then stores a refusal, and remembered finds it.
 * Refusals are held both by port and by end time, so the two containers must change together.
 */
#include "sender/SenderCheck.hpp"

#include "util/TrustedExecutable.hpp"

namespace orvantis {
namespace update {

namespace {

bool is_loopback(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
            .is_loopback();
    return address.is_loopback();
}

} // namespace

bool SenderCheck::may_vouch(const UdpSocketRow& row, unsigned short own_port)
{
    // One connected to another peer takes no datagram of the daemon's, so no program talks
    // to the daemon through it.
    return !row.connected() || (row.remote_port == own_port && is_loopback(row.remote_address));
}

SenderCheck::SenderCheck(Clock::duration refusal_memory) : refusal_memory_(refusal_memory) {}

bool SenderCheck::judge(Verdict& verdict, const UdpSocketRow& row, unsigned short port,
                        unsigned short own_port)
{
    if (row.port != port)
        return true;
    if (!is_trusted_owner(row.uid)) {
        // Starts afresh so that a refusal keeps nothing of earlier rows: two root sockets followed
        // by one of uid 1000 leave stranger 1000, trusted false and no sockets.
        verdict = Verdict();
        verdict.stranger = row.uid;
        return false;
    }
    // Tested before counting: the 4096th socket is still accepted, the 4097th makes the port
    // crowded.
    if (verdict.trusted_sockets == PORT_SOCKET_LIMIT) {
        verdict = Verdict();
        verdict.crowded = true;
        return false;
    }
    verdict.trusted = true;
    ++verdict.trusted_sockets;
    // A port can thus be trusted with an empty sockets list, when all its sockets are connected
    // elsewhere.
    if (may_vouch(row, own_port))
        verdict.sockets.push_back(row.inode);
    return true;
}

bool SenderCheck::look_up(const Lookup& lookup, unsigned short port, unsigned short own_port,
                          Verdict& verdict, std::string& error)
{
    verdict = Verdict();
    if (lookup(
            port, [&](const UdpSocketRow& row) { return judge(verdict, row, port, own_port); },
            error))
        return true;
    verdict = Verdict();
    return false;
}

std::string SenderCheck::refusal_text(const Verdict& verdict)
{
    if (verdict.stranger)
        return std::to_string(*verdict.stranger);
    if (verdict.crowded)
        return "more than " + std::to_string(PORT_SOCKET_LIMIT) + " sockets on the port";
    return "no socket on the port";
}

// The pointer leads into refusals_, so use it before the next call that may forget or replace the
// entry.
const SenderCheck::Verdict* SenderCheck::remembered(unsigned short port, Clock::time_point now)
{
    forget(now);
    const auto found = refusals_.find(port);
    return found == refusals_.end() ? nullptr : &found->second.verdict;
}

std::optional<SenderCheck::Clock::time_point> SenderCheck::remembered_until(unsigned short port,
                                                                             Clock::time_point now)
{
    if (!remembered(port, now))
        return std::nullopt;
    return refusals_.find(port)->second.until;
}

void SenderCheck::learn(unsigned short port, const Verdict& verdict, Clock::time_point now)
{
    forget(now);
    const auto known = refusals_.find(port);
    // What the port's sockets are decides, whoever sent from it.
    if (!verdict.stranger && !verdict.crowded) {
        // A verdict that neither trusts nor refuses, as when no socket was found, leaves an
        // earlier refusal standing.
        if (verdict.trusted && known != refusals_.end())
            erase(known);
        return;
    }
    if (known != refusals_.end()) {
        // With a memory of 10 s, a refusal with more than 5 s left stays as it is, and one with
        // less is renewed.
        if (known->second.until > now + refusal_memory_ / 2)
            return; // remembered already, for long enough
        erase(known);
    }
    if (refusals_.size() >= REFUSAL_LIMIT)
        erase(refusals_.find(refusal_order_.begin()->second));
    const Clock::time_point until = now + refusal_memory_;
    refusals_[port] = {verdict, until};
    refusal_order_.emplace(until, port);
}

void SenderCheck::forget(Clock::time_point now)
{
    while (!refusal_order_.empty() && refusal_order_.begin()->first <= now)
        erase(refusals_.find(refusal_order_.begin()->second));
}

void SenderCheck::erase(std::map<unsigned short, Refusal>::iterator refusal)
{
    // The place goes first, as it is built from the entry that the next line destroys.
    refusal_order_.erase(Place(refusal->second.until, refusal->first));
    refusals_.erase(refusal);
}

} // namespace update
} // namespace orvantis
