/*
 * Looks ports up one at a time, on a thread or by a timer on the loop, and gives each Result to
 * the handler on the loop. request queues a port and wakes the thread or sets the timer; the port
 * is taken once the queue's budget allows. The object must be held by a shared_ptr before start is
 * called, since start takes a weak pointer to itself.
 */
#include "sender/SocketLookups.hpp"

#include "log/Logger.hpp"

#include <system_error>

namespace orvantis {
namespace update {

SocketLookups::Settings::Settings()
    : lookup(&UdpSocketOwner::sockets_on_port), share(0.25),
      burst(std::chrono::milliseconds(50)), threaded(true)
{
}

SocketLookups::SocketLookups(boost::asio::io_service& io_service, const Settings& settings,
                             const Handler& handler)
    : io_service_(io_service), settings_(settings), handler_(handler),
      queue_(settings.share, settings.burst), timer_(io_service)
{
}

SocketLookups::~SocketLookups() { stop(); }

void SocketLookups::start(unsigned short own_port)
{
    // Both are set before the thread starts, because it reads them without the mutex.
    own_port_ = own_port;
    self_ = shared_from_this();
    if (!settings_.threaded || thread_.joinable())
        return;
    try {
        thread_ = std::thread([this] { do_run(); });
    } catch (const std::system_error& error) {
        // Without a thread the lookups run on the loop.
        log_error("Sender lookups run on the loop, no thread:", error.what());
        settings_.threaded = false;
    }
}

void SocketLookups::stop()
{
    {
        // Set under the mutex, so that the thread cannot miss the wake-up between testing
        // stopping_ and beginning to wait.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The mutex is free again here: the thread needs it to finish, so joining while holding it
    // would deadlock. A second stop finds nothing to join.
    if (thread_.joinable())
        thread_.join();
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

void SocketLookups::request(unsigned short port, bool listed)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        queue_.add(port, listed);
    }
    if (settings_.threaded)
        wake_.notify_one();
    else if (!posted_)
        post_next_on_loop(Clock::now());
}

void SocketLookups::cancel(unsigned short port)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.remove(port);
}

std::uint64_t SocketLookups::lookups() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lookups_;
}

std::size_t SocketLookups::held() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.held();
}

void SocketLookups::do_run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        const Clock::time_point ready = queue_.ready_at(now);
        if (ready > now) {
            // A new request may end this wait early; the loop then works out the port and the time
            // again.
            wake_.wait_until(lock, ready);
            continue;
        }
        const unsigned short port = queue_.take();
        // Unlocked for the slow part, so that request and cancel on the loop need not wait for the
        // kernel.
        lock.unlock();
        const Result result = look_up(port);
        const Clock::time_point ended = Clock::now();
        lock.lock();
        // ended was read before locking again, so time spent waiting for the mutex is not charged
        // to the budget.
        queue_.charge(result.begun, ended);
        ++lookups_;
        if (!stopping_)
            deliver(result);
    }
}

void SocketLookups::post_next_on_loop(Clock::time_point at)
{
    posted_ = true;
    // Weak, so that a pending timer does not keep the object alive.
    boost::weak_ptr<SocketLookups> weak = shared_from_this();
    timer_.expires_at(at);
    timer_.async_wait([weak](const boost::system::error_code& error) {
        const boost::shared_ptr<SocketLookups> self = weak.lock();
        if (!self || error)
            return;
        self->posted_ = false;
        self->do_next_on_loop();
    });
}

void SocketLookups::do_next_on_loop()
{
    if (stopping_ || queue_.empty())
        return;
    const Clock::time_point now = Clock::now();
    const Clock::time_point ready = queue_.ready_at(now);
    if (ready > now) {
        post_next_on_loop(ready);
        return;
    }
    const Result result = look_up(queue_.take());
    queue_.charge(result.begun, Clock::now());
    ++lookups_;
    // The next timer is set before the handler runs: a request made inside the handler then sees
    // posted_ and does not set the timer a second time.
    if (!queue_.empty())
        post_next_on_loop(Clock::now());
    handler_(result);
}

SocketLookups::Result SocketLookups::look_up(unsigned short port) const
{
    Result result;
    result.port = port;
    // Read before the sockets are, so that a command whose lookup_after is no later than begun can
    // rely on the result.
    result.begun = Clock::now();
    result.failed =
        !SenderCheck::look_up(settings_.lookup, port, own_port_, result.verdict, result.error);
    return result;
}

void SocketLookups::deliver(const Result& result)
{
    // On the thread, which may run while the last owner lets go: never shared_from_this.
    const boost::weak_ptr<SocketLookups> weak = self_;
    // post never runs the handler inside the call, so the caller may hold the mutex here. The
    // result is copied, as the thread's own goes away.
    io_service_.post([weak, result] {
        const boost::shared_ptr<SocketLookups> self = weak.lock();
        if (self && !self->stopping_)
            self->handler_(result);
    });
}

} // namespace update
} // namespace orvantis
