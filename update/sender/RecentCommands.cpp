#include "sender/RecentCommands.hpp"

#include <functional>
#include <string>

namespace orvantis {
namespace update {

constexpr std::chrono::seconds RecentCommands::MEMORY;

RecentCommands::Key RecentCommands::key_of(const boost::asio::ip::udp::endpoint& sender,
                                           const ExchangeCommand& command)
{
    return Key(sender, command.action(), command.exchangeid(),
               std::hash<std::string>()(command.data()));
}

RecentCommands::Kind RecentCommands::offer(const boost::asio::ip::udp::endpoint& sender,
                                           const ExchangeCommand& command, bool listed,
                                           Clock::time_point now, int& result)
{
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
    entries_.emplace(key, entry);
    order_.push_back(key);
    return FIRST;
}

std::size_t RecentCommands::answered(const boost::asio::ip::udp::endpoint& sender,
                                     const ExchangeCommand& command, bool answer, int result)
{
    if (!command.has_exchangeid())
        return 0;
    const auto found = entries_.find(key_of(sender, command));
    if (found == entries_.end() || found->second.ended)
        return 0;
    Entry& entry = found->second;
    entry.ended = true;
    entry.answer = answer;
    entry.result = result;
    const std::size_t copies = entry.copies;
    entry.copies = 0;
    return copies;
}

void RecentCommands::forget(Clock::time_point now)
{
    while (!order_.empty()) {
        const auto found = entries_.find(order_.front());
        if (found != entries_.end() && now - found->second.at < MEMORY)
            break;
        if (found != entries_.end())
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
