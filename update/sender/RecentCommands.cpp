/*
 * Recognises repeated commands for a limited time, so that a copy can be told from the first
 * sending. offer classes a command and gives a remembered first a ticket, which answered or
 * refused must bring back to settle its entry. entries_ holds what is known, order_ lists the same
 * entries by age, and the counters bound them per port and per kind; place and erase keep these in
 * step.
 */
#include "sender/RecentCommands.hpp"

#include <openssl/sha.h>

namespace orvantis {
namespace update {

constexpr std::chrono::seconds RecentCommands::MEMORY;

// All four parts must match for a copy: the same exchange id with other data is a new command. The
// digest stands in for the data, so an entry's key does not grow with it.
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
    // Done before the search, so that an entry past its time is not taken for a copy.
    forget(now);
    if (!command.has_exchangeid())
        return FIRST; // nothing to tell a copy by
    const Key key = key_of(sender, command);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        Entry& entry = found->second;
        if (!entry.ended) {
            // Counted only; answered or refused later returns the number to the caller.
            ++entry.copies;
            return WAITING_COPY;
        }
        result = entry.result;
        return entry.answer ? ANSWERED_COPY : SILENT_COPY;
    }
    std::size_t& of_port = per_port_[sender.port()];
    // Listed and unlisted entries have separate limits, so a crowd of unlisted ones cannot use up
    // the room of the listed.
    if (of_port >= PER_PORT || (listed ? listed_ >= LISTED_LIMIT : unlisted_ >= UNLISTED_LIMIT)) {
        // The lookup by [] above made a counter of zero, which must not stay behind for a port
        // without entries.
        if (of_port == 0)
            per_port_.erase(sender.port());
        return FIRST; // not remembered: only this sender's own copies may be carried out again
    }
    ++of_port;
    ++(listed ? listed_ : unlisted_);
    Entry entry;
    entry.listed = listed;
    const EntryIterator remembered = entries_.emplace(key, entry).first;
    place(remembered, now);
    ticket = remembered->second.ticket;
    return FIRST;
}

void RecentCommands::place(EntryIterator entry, Clock::time_point now)
{
    // The key in order_ is made of the time and the ticket, so the old place must go before either
    // changes. Ticket 0 means not placed yet.
    if (entry->second.ticket != 0)
        order_.erase(Place(entry->second.at, entry->second.ticket));
    entry->second.at = now;
    entry->second.ticket = ++last_ticket_;
    order_.emplace(Place(now, entry->second.ticket), entry);
}

std::map<RecentCommands::Key, RecentCommands::Entry>::iterator
RecentCommands::find_undecided(const boost::asio::ip::udp::endpoint& sender,
                               const ExchangeCommand& command, Ticket ticket)
{
    if (ticket == 0 || !command.has_exchangeid())
        return entries_.end();
    const auto found = entries_.find(key_of(sender, command));
    // A ticket from before a renewal, or from a forgotten entry whose key was offered again, no
    // longer matches and so changes nothing.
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
    // The entry stays to recognise later copies, and its time still runs from when it was placed,
    // not from the answer.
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
    // Without copies the command is forgotten, so sending it again counts as a first. With two
    // copies, 2 is returned and the entry stays undecided under a new ticket.
    if (copies == 0) {
        erase(found);
        return 0;
    }
    // The copies become one new first, remembered from now for the full time.
    entry.copies = 0;
    place(found, now);
    ticket = entry.ticket;
    return copies;
}

void RecentCommands::forget(Clock::time_point now)
{
    // order_ begins with the oldest, so the first entry still within its time ends the search.
    // Undecided entries are forgotten too.
    while (!order_.empty() && now - order_.begin()->first.first >= MEMORY)
        erase(order_.begin()->second);
}

// The iterator is passed by value, so it outlives the removal from order_. The entry itself goes
// last, as the steps before read its key, time and ticket.
void RecentCommands::erase(EntryIterator entry)
{
    const unsigned short port = std::get<0>(entry->first).port();
    const auto of_port = per_port_.find(port);
    if (of_port != per_port_.end() && --of_port->second == 0)
        per_port_.erase(of_port);
    --(entry->second.listed ? listed_ : unlisted_);
    order_.erase(Place(entry->second.at, entry->second.ticket));
    entries_.erase(entry);
}

} // namespace update
} // namespace orvantis
