#include "sender/RecentCommands.hpp"

#include <openssl/sha.h>

namespace orvantis {
namespace update {

constexpr std::chrono::seconds RecentCommands::MEMORY;

RecentCommands::Key RecentCommands::key_of(const boost::asio::ip::udp::endpoint& sender,
                                           const ExchangeCommand& command)
{
    Digest digest;
    const std::string& data = command.data();
    // The digest's own functions: the one-call SHA256 fetches it through the library's
    // providers, whose set-up costs the daemon 2 MiB of memory for as long as it runs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_CTX context;
    ::SHA256_Init(&context);
    ::SHA256_Update(&context, data.data(), data.size());
    ::SHA256_Final(digest.data(), &context);
#pragma GCC diagnostic pop
    return Key(sender, command.action(), command.exchangeid(), digest);
}

RecentCommands::Kind RecentCommands::offer(const boost::asio::ip::udp::endpoint& sender,
                                           const ExchangeCommand& command, bool listed,
                                           Clock::time_point now, int& result, Ticket& ticket)
{
    ticket = 0;
    forget(now);
    if (!command.has_exchangeid())
        return FIRST; // nothing to tell a copy by
    const Key key = key_of(sender, command);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        Entry& entry = found->second;
        if (!entry.ended) {
            ++entry.copies;
            return WAITING_COPY;
        }
        result = entry.result;
        return entry.answer ? ANSWERED_COPY : SILENT_COPY;
    }
    std::size_t& of_port = per_port_[sender.port()];
    if (of_port >= PER_PORT || (!listed && unlisted_ >= UNLISTED_LIMIT)) {
        if (of_port == 0)
            per_port_.erase(sender.port());
        return FIRST; // not remembered: only this sender's own copies may be carried out again
    }
    ++of_port;
    unlisted_ += listed ? 0 : 1;
    Entry entry;
    entry.at = now;
    entry.listed = listed;
    entry.ticket = ticket = ++last_ticket_;
    entries_.emplace(key, entry);
    order_.emplace_back(key, now);
    return FIRST;
}

std::map<RecentCommands::Key, RecentCommands::Entry>::iterator
RecentCommands::find_undecided(const boost::asio::ip::udp::endpoint& sender,
                               const ExchangeCommand& command, Ticket ticket)
{
    if (ticket == 0 || !command.has_exchangeid())
        return entries_.end();
    const auto found = entries_.find(key_of(sender, command));
    if (found == entries_.end() || found->second.ended || found->second.ticket != ticket)
        return entries_.end();
    return found;
}

std::size_t RecentCommands::answered(const boost::asio::ip::udp::endpoint& sender,
                                     const ExchangeCommand& command, Ticket ticket,
                                     bool answer, int result)
{
    const auto found = find_undecided(sender, command, ticket);
    if (found == entries_.end())
        return 0;
    Entry& entry = found->second;
    entry.ended = true;
    entry.answer = answer;
    entry.result = result;
    const std::size_t copies = entry.copies;
    entry.copies = 0;
    return copies;
}

std::size_t RecentCommands::refused(const boost::asio::ip::udp::endpoint& sender,
                                     const ExchangeCommand& command, Ticket& ticket,
                                     Clock::time_point now)
{
    const auto found = find_undecided(sender, command, ticket);
    ticket = 0;
    if (found == entries_.end())
        return 0;
    Entry& entry = found->second;
    const std::size_t copies = entry.copies;
    if (copies == 0) {
        erase(found);
        return 0;
    }
    // The copies become one new first, remembered from now for the full time.
    entry.copies = 0;
    entry.at = now;
    entry.ticket = ticket = ++last_ticket_;
    order_.emplace_back(found->first, now);
    return copies;
}

void RecentCommands::forget(Clock::time_point now)
{
    while (!order_.empty() && now - order_.front().second >= MEMORY) {
        const auto found = entries_.find(order_.front().first);
        // Only the latest place of a key remembered again counts.
        if (found != entries_.end() && found->second.at == order_.front().second)
            erase(found);
        order_.pop_front();
    }
}

void RecentCommands::erase(std::map<Key, Entry>::iterator entry)
{
    const unsigned short port = std::get<0>(entry->first).port();
    const auto of_port = per_port_.find(port);
    if (of_port != per_port_.end() && --of_port->second == 0)
        per_port_.erase(of_port);
    unlisted_ -= entry->second.listed ? 0 : 1;
    entries_.erase(entry);
}

} // namespace update
} // namespace orvantis
