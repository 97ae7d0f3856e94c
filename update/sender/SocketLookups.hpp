#pragma once

#include "sender/LookupQueue.hpp"
#include "sender/SenderCheck.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvantis {
namespace update {

// Looks the sockets of senders' ports up on a thread of its own: the kernel walks its whole
// UDP table for each lookup, which amid tens of thousands of sockets takes milliseconds, so
// that no lookup ever holds the loop. Each verdict is handed to the loop, which acts on it in
// the handler that gets it. The lookups wait in a LookupQueue: the ports of listed items
// first, the ports of one kind in turns, within a budget of time.
class SocketLookups : public boost::enable_shared_from_this<SocketLookups> {
public:
    typedef LookupQueue::Clock Clock;

    // What one lookup found of a port, as of when it began.
    struct Result {
        unsigned short port = 0;
        Clock::time_point begun;
        SenderCheck::Verdict verdict;
        // The kernel could not be asked, or its answer not be read; why.
        bool failed = false;
        std::string error;
    };
    // Hears each result, on the loop.
    typedef std::function<void(const Result& result)> Handler;

    struct Settings {
        Settings();
        // Reads the sockets bound to a port: the kernel's, by default.
        SenderCheck::Lookup lookup;
        // The part of the time that lookups may take (a quarter), and the most time saved
        // up for a burst (50 ms).
        double share;
        Clock::duration burst;
        // Whether lookups run on a thread of their own (by default), or one in each handler
        // of the loop (for tests whose lookups read what the test changes).
        bool threaded;
    };

    SocketLookups(boost::asio::io_service& io_service, const Settings& settings,
                  const Handler& handler);
    ~SocketLookups();
    SocketLookups(const SocketLookups&) = delete;
    SocketLookups& operator=(const SocketLookups&) = delete;

    // Begins to look up; own_port is the daemon's, to which a program's socket may be
    // connected.
    void start(unsigned short own_port);
    // No further lookup begins, and no result is handed on; waits for a lookup under way.
    void stop();
    // Asks for a lookup of port that begins from now on; listed: the port is a listed item's.
    void request(unsigned short port, bool listed);
    // Takes back the lookup of port asked for, unless it has begun.
    void cancel(unsigned short port);
    // The lookups made so far, and the ports that wait for one, in all their parts.
    std::uint64_t lookups() const;
    std::size_t held() const;

private:
    // The thread: takes the next port when the budget allows, looks it up, hands it on.
    void do_run();
    // The same on the loop, one lookup a handler.
    void do_next_on_loop();
    void post_next_on_loop(Clock::time_point at);
    Result look_up(unsigned short port) const;
    // Hands result to the loop.
    void deliver(const Result& result);

    boost::asio::io_service& io_service_;
    Settings settings_;
    Handler handler_;
    unsigned short own_port_ = 0;
    // This object, for the handlers that the thread posts.
    boost::weak_ptr<SocketLookups> self_;
    // What the thread and the loop share, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    LookupQueue queue_;
    bool stopping_ = false;
    std::uint64_t lookups_ = 0;
    std::thread thread_;
    // Without the thread: the timer of the next lookup, and whether one is posted.
    boost::asio::steady_timer timer_;
    bool posted_ = false;
};

} // namespace update
} // namespace orvantis
