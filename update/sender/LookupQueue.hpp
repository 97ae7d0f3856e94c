#pragma once

#include <chrono>
#include <deque>
#include <set>

namespace orvantis {
namespace update {

// The ports whose sockets wait to be looked up, and the budget of the time that lookups may
// take. The ports of listed items come before the others, and the ports of one kind take
// turns: each waits once, in the order asked, and a port asked for again after its lookup
// began goes to the back. The budget is of time, not of lookups: lookups may take a share of
// the time, with a little saved up for bursts, so that a cheap lookup costs little of it and
// one amid tens of thousands of sockets costs what it takes. A port waits at most once, and
// one taken out leaves nothing behind.
class LookupQueue {
public:
    typedef std::chrono::steady_clock Clock;

    // share: the part of the time that lookups may take (1: no bound); burst: the most time
    // saved up.
    LookupQueue(double share, Clock::duration burst);

    // Asks for a lookup of port; nothing when one waits already.
    void add(unsigned short port, bool listed);
    // Takes the lookup of port out, if one waits: nobody wants it any more.
    void remove(unsigned short port);
    bool empty() const { return listed_.empty() && others_.empty(); }
    // Whether a lookup of port waits to begin.
    bool holds(unsigned short port) const { return waiting_.count(port) != 0; }
    // The ports that wait, in all the parts that hold them.
    std::size_t held() const { return listed_.size() + others_.size() + waiting_.size(); }
    // When the next lookup may begin: now, unless the budget is spent.
    Clock::time_point ready_at(Clock::time_point now) const;
    // Takes out the port to look up next; only when not empty.
    unsigned short take();
    // A lookup ran from begun to ended: its time is taken from the budget.
    void charge(Clock::time_point begun, Clock::time_point ended);

private:
    // The time saved up at now.
    Clock::duration saved(Clock::time_point now) const;

    double share_;
    Clock::duration burst_;
    std::deque<unsigned short> listed_;
    std::deque<unsigned short> others_;
    std::set<unsigned short> waiting_;
    // The time saved up as of saved_at_: negative after a lookup that took more.
    Clock::duration saved_;
    Clock::time_point saved_at_;
};

} // namespace update
} // namespace orvantis
