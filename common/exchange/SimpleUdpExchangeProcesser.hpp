#pragma once

#include "exchange/ExchangeCommandParser.hpp"
#include "exchange/ParentSignData.hpp"
#include "exchange/PendingExchangeTable.hpp"
#include "log/LogLimiter.hpp"
#include "log/RepeatedLines.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvantis {

// The UDP request and response engine: stamps and sends commands as frames, keeps the
// requests awaiting replies, re-sends them from a retry timer until they are answered
// or given up, and hands received commands to on_command or to the matching request.
// Re-sends follow the steady clock: a step of the wall clock changes nothing. A request's
// exchangeid is drawn at random, so that only who sees the traffic can answer it.
class SimpleUdpExchangeProcesser {
public:
    typedef std::chrono::steady_clock::duration Duration;
    // Fills its argument with 32 random bits; false when the generator failed.
    typedef boost::function<bool(std::uint32_t&)> RandomSource;
    // The most requests kept waiting for a reply.
    static constexpr std::size_t PENDING_LIMIT = PendingExchangeTable::LIMIT;
    // The most of them that serve the management port.
    static constexpr std::size_t MANAGEMENT_PENDING_LIMIT = PendingExchangeTable::MANAGEMENT_LIMIT;
    // The draws of an exchangeid that may find 0 or a pending one before the request fails.
    static constexpr int DRAW_ATTEMPTS = 8;
    // The most frames taken from one datagram; the rest of it is dropped.
    static constexpr std::size_t FRAME_LIMIT = 200;
    // The most datagrams handled in one turn of the loop: those already waiting are read
    // at once, without a round through the reactor each, and then the others get a turn.
    static constexpr std::size_t DRAIN_LIMIT = 16;
    // The most sends that wait for the socket to take them; a further one is dropped, as a
    // full socket drops a datagram (a request stays pending and is sent again).
    static constexpr std::size_t SEND_WAIT_LIMIT = 64;

    SimpleUdpExchangeProcesser();
    virtual ~SimpleUdpExchangeProcesser();
    SimpleUdpExchangeProcesser(const SimpleUdpExchangeProcesser&) = delete;
    SimpleUdpExchangeProcesser& operator=(const SimpleUdpExchangeProcesser&) = delete;

    // Stamps and sends command; with a completion it waits for a reply under a random
    // exchangeid. A request that cannot wait (no exchangeid could be drawn, or no room in
    // the table for a request of its origin) is not sent, and is completed with a
    // time-out on a later turn.
    void send_exchange_command(const ExchangeCommandPtr& command,
                               const boost::asio::ip::udp::endpoint& destination,
                               const ExchangeCallback& completion = ExchangeCallback(),
                               RequestOrigin origin = RequestOrigin::own);
    // The same to a numeric address and a port.
    void send_exchange_command(const ExchangeCommandPtr& command, const std::string& address,
                               int port, const ExchangeCallback& completion);
    // Sends to the source of the most recently received datagram.
    virtual void send_to_sender(const ExchangeCommandPtr& command,
                                const ExchangeCallback& completion = ExchangeCallback());
    // Starts the exchange with a 3-second period and 4 tries; opens no socket.
    virtual bool start();
    // Cancels the retry timer and closes the socket.
    virtual void stop();
    // Starts one receive.
    virtual void start_receive();
    // Called before every send; false skips the command.
    virtual bool before_send_exchange_command(const ExchangeCommandPtr& command);
    // Offered every received command first; true means handled.
    virtual bool on_command(const ExchangeCommandPtr& command);
    // A receive error that ends receiving: logged, then stop.
    virtual void on_exchange_error(const boost::system::error_code& error);
    virtual boost::asio::ip::udp::socket& socket() = 0;

    // Stores the period and try limit, arms the retry timer and starts receiving.
    void start_exchange(int timeout_seconds, int try_max_times);
    // The same with a period of any length.
    void start_exchange(Duration period, int try_max_times);
    // True when command's exchangeid has a pending request.
    bool has_callback(const ExchangeCommandPtr& command) const;
    // The longest a request waits for its reply before it is given up, while the loop
    // keeps up with the retry timer.
    Duration give_up_time() const;
    boost::asio::io_service& get_io_service();
    std::size_t pending_count() const { return pending_.size(); }
    // The pending requests that serve the management port.
    std::size_t management_pending_count() const { return pending_.management_count(); }
    // Where exchangeids come from: the kernel's generator, unless a test gives its own.
    void set_random_source(const RandomSource& source) { random_source_ = source; }
    // Folds the lines that repeat for one destination (failed sends, time-outs): this
    // exchange's own, unless one that outlives it is shared.
    void set_repeated_lines(const boost::shared_ptr<RepeatedLines>& lines)
    {
        repeated_lines_ = lines;
    }

    // A completion for requests whose outcome only matters to the log: a failure (the
    // reply's result for a reply) other than a deferred one is logged at INFO.
    static void dummy_callback(int code, const ExchangeCommandPtr& command);

protected:
    // The line of on_exchange_error.
    static void log_exchange_error(const boost::system::error_code& error);

    // The number of the datagram last received (from 1): the commands of one datagram
    // share it.
    std::uint64_t datagram_number() const { return datagram_number_; }

    // The listed program whose port peer is: the lines that peer causes are charged to the
    // budget of the listed programs' lines for it. None (empty) is, here.
    virtual std::string listed_program(const boost::asio::ip::udp::endpoint& peer) const;
    // The budgets that the lines of senders share, of this exchange and of whatever logs for
    // it: those about listed programs, and those of the other senders.
    const std::shared_ptr<LogBudget>& sender_log_budget() const { return sender_log_budget_; }
    const std::shared_ptr<LogBudget>& listed_log_budget() const { return listed_log_budget_; }

    // Bound by open_and_bind; the source of every datagram received.
    boost::asio::ip::udp::endpoint sender_endpoint_;

private:
    typedef boost::shared_ptr<ParentSignData<int>> AliveFlag;
    typedef boost::shared_ptr<std::vector<unsigned char>> FramePtr;

    // Draws the request's exchangeid and stores the request; false when it cannot wait,
    // and it is then completed with a time-out on a later turn.
    bool hold_pending(const ExchangeCommandPtr& command,
                      const boost::asio::ip::udp::endpoint& destination,
                      const ExchangeCallback& completion, RequestOrigin origin);
    // A random exchangeid that is neither 0 nor pending; false when none was drawn.
    bool draw_exchangeid(std::uint32_t& exchangeid);
    // own: a request of this exchange, sent or sent again.
    void do_send(const ExchangeCommandPtr& command,
                 const boost::asio::ip::udp::endpoint& destination, bool own);
    // The INFO line of a command sent to or received from peer: own, a request of this
    // exchange or its answer; nothing is computed below the threshold.
    void trace(const char* what, const ExchangeCommandPtr& command, std::uint64_t length,
               const boost::asio::ip::udp::endpoint& peer, bool own);
    // Sends the packed frame at once; false when the socket would block (nothing sent).
    bool send_now(const ExchangeCommandPtr& command, const boost::asio::const_buffer& frame,
                  const boost::asio::ip::udp::endpoint& destination);
    // Sends a copy of the frame when the socket can take it, after the sends before it.
    void send_later(const ExchangeCommandPtr& command, const boost::asio::const_buffer& frame,
                    const boost::asio::ip::udp::endpoint& destination);
    // Puts the socket into non-blocking mode once; false when it cannot be (not open).
    bool make_non_blocking();
    void handle_send_to(const boost::system::error_code& error, std::size_t bytes,
                        const ExchangeCommandPtr& command,
                        const boost::asio::ip::udp::endpoint& destination);
    void handle_receive_from(boost::system::error_code error, std::size_t bytes);
    // Handles one received datagram or receive error; false when receiving has ended.
    bool handle_datagram(const boost::system::error_code& error, std::size_t bytes);
    // Takes the next datagram if one is waiting already; false when none is.
    bool receive_waiting(boost::system::error_code& error, std::size_t& bytes);
    void parse_datagram(std::size_t bytes);
    bool on_parsed_command(const ExchangeCommandPtr& command);
    // ciphered: whether the command's frame came enciphered.
    bool dispatch_reply(const ExchangeCommandPtr& command, bool ciphered);
    // Whether a reply may complete pending: not from elsewhere to a loopback request, and
    // not in clear to a request that went enciphered.
    bool accepts_reply(const PendingExchange& pending, bool ciphered);
    void timeout(const boost::system::error_code& error);
    void arm_retry_timer();
    // Completes a request that left the table unanswered with a time-out, on a later turn,
    // also when this exchange is gone by then: its sender waits for the completion, and
    // holds what the completion needs.
    void complete_dropped(const PendingExchange& dropped);

    AliveFlag alive_;
    ExchangeCommandParser parser_;
    boost::shared_ptr<boost::asio::steady_timer> retry_timer_;
    std::uint32_t send_counter_;
    RandomSource random_source_;
    PendingExchangeTable pending_;
    int try_max_times_;
    Duration period_;
    std::vector<std::uint32_t> expired_;
    // Sends handed to the socket that have not completed yet.
    std::size_t sends_waiting_;
    std::uint64_t datagram_number_;
    // Writes a line of kind, caused by the datagram of sender_endpoint_, as write writes
    // it, when the limiter of stray and malformed datagrams lets it through.
    template <class Write> void log_input(int level, const char* kind, const Write& write)
    {
        input_log_.write_about(level, kind, std::string(), listed_program(sender_endpoint_),
                               write);
    }
    // The limiters' and the budgets' counts of lines left out are written on the I/O service.
    void flush_counts_by_io_service();

    // Stray and malformed datagrams come from outside in any number.
    LogLimiter input_log_;
    // A flood of requests fills the table and times out in any number, and a full socket
    // drops sends in any number.
    LogLimiter table_log_;
    // The traces of the commands that senders send and of their answers, those of the
    // requests of this exchange, and the budget that senders' lines share.
    LogLimiter trace_log_;
    LogLimiter own_trace_log_;
    std::shared_ptr<LogBudget> sender_log_budget_;
    std::shared_ptr<LogBudget> listed_log_budget_;
    // A destination that never answers times out for as long as the daemon runs.
    boost::shared_ptr<RepeatedLines> repeated_lines_;
};

} // namespace orvantis
