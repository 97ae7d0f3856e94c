#pragma once

#include "exchange/ExchangeCommand.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <tuple>

namespace orvantis {
namespace update {

// The guarded programs' commands of the last 25 seconds, so that a copy of one is never
// carried out again: a peer sends a command again, with its channel raised, until it has its
// answer. A copy has the same sender, action, exchangeid and data as its first; it gets the
// first's answer, or waits for it. Only a command that was carried out is remembered with its
// answer: on the loopback anybody may send under another's address, so a refusal is never
// handed on to a copy, which the sender itself may have sent. Another command that reuses an
// exchangeid is a command of its own. The memory is bounded per port, and over all for the
// ports that are not a listed item's, so that nobody pushes a program's own commands out of it.
// An entry and its place in the order of arrival come and go together, whatever the rate of
// commands: a refused command leaves nothing behind.
class RecentCommands {
public:
    typedef std::chrono::steady_clock Clock;

    // How long a command is remembered, the most remembered of one port, the most of ports
    // that are not a listed item's, and the most of listed items' ports (the items file's 20
    // programs, 64 each: reached only when their ports changed within the memory's time).
    static constexpr std::chrono::seconds MEMORY{25};
    static const std::size_t PER_PORT = 64;
    static const std::size_t UNLISTED_LIMIT = 4096;
    static const std::size_t LISTED_LIMIT = 20 * PER_PORT;

    // What a command offered is.
    enum Kind {
        // Not a copy: to be carried out (remembered when there is room).
        FIRST,
        // A copy of one not answered yet: it gets that answer when it comes.
        WAITING_COPY,
        // A copy of one answered with result: it gets that answer again.
        ANSWERED_COPY,
        // A copy of one that gets no answer.
        SILENT_COPY
    };

    // The number under which a first is remembered, so that its decision reaches its own entry
    // alone, never a later first of the same key; 0: not remembered.
    typedef std::uint64_t Ticket;

    // Tells what command, from sender at now, is; listed: the sender's port is a listed
    // item's. result: the first's answer, for ANSWERED_COPY; ticket: a first's number.
    Kind offer(const boost::asio::ip::udp::endpoint& sender, const ExchangeCommand& command,
               bool listed, Clock::time_point now, int& result, Ticket& ticket);
    // The first of ticket, command from sender, has been carried out and answered with result,
    // or ended without an answer (answered false): the number of copies that wait for that
    // answer.
    std::size_t answered(const boost::asio::ip::udp::endpoint& sender,
                         const ExchangeCommand& command, Ticket ticket, bool answer, int result);
    // The first of ticket, command from sender, has been refused at now: the number of copies
    // that waited for it. None: the command is forgotten, and its next copy is a first. Some:
    // they are to be checked again, together, as one new first remembered from now, whose
    // copies the later ones are, and ticket becomes its number.
    std::size_t refused(const boost::asio::ip::udp::endpoint& sender,
                        const ExchangeCommand& command, Ticket& ticket, Clock::time_point now);
    // Forgets what is older than MEMORY at now.
    void forget(Clock::time_point now);
    // What the memory holds in all its parts: the entries, their places in the order and the
    // counts of their ports.
    std::size_t held() const { return entries_.size() + order_.size() + per_port_.size(); }

private:
    // The SHA-256 digest of a command's data.
    typedef std::array<unsigned char, 32> Digest;
    // sender, action, exchangeid and the data's digest.
    typedef std::tuple<boost::asio::ip::udp::endpoint, int, std::uint32_t, Digest> Key;
    struct Entry {
        Clock::time_point at;
        bool listed = false;
        bool ended = false;
        bool answer = false;
        int result = 0;
        std::size_t copies = 0;
        Ticket ticket = 0;
    };

    static Key key_of(const boost::asio::ip::udp::endpoint& sender, const ExchangeCommand& command);
    // The entry of ticket, command from sender, while it waits for its decision, else the end.
    std::map<Key, Entry>::iterator find_undecided(const boost::asio::ip::udp::endpoint& sender,
                                                  const ExchangeCommand& command, Ticket ticket);
    typedef std::map<Key, Entry>::iterator EntryIterator;
    // An entry's place in the order: when it was remembered, and its number.
    typedef std::pair<Clock::time_point, Ticket> Place;

    // Remembers entry anew at now, under a new number.
    void place(EntryIterator entry, Clock::time_point now);
    void erase(EntryIterator entry);

    std::map<Key, Entry> entries_;
    // Each entry once, in the order remembered.
    std::map<Place, EntryIterator> order_;
    std::map<unsigned short, std::size_t> per_port_;
    std::size_t unlisted_ = 0;
    std::size_t listed_ = 0;
    Ticket last_ticket_ = 0;
};

} // namespace update
} // namespace orvantis
