/*
 * Sends commands as UDP frames, matches the answers to their requests by exchangeid, and re-sends
 * or gives up those that stay unanswered. A request with a completion is entered in pending_
 * before it is packed; it leaves the table when an accepted answer arrives, when the retry timer
 * gives it up, or when the table drops it. Received datagrams go through the parser, whose
 * callback offers each command first to on_command and then to the pending requests. Frames are
 * packed and received in the parser's buffers, and sender_endpoint_ is overwritten by each
 * receive, so both hold only until the next one. Asynchronous handlers share the alive_ flag and
 * test it before they touch the object.
 */
#include "exchange/SimpleUdpExchangeProcesser.hpp"

#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "util/EndpointUtil.hpp"
#include "util/RandomUtil.hpp"
#include "util/SocketUtil.hpp"
#include "util/TimeUtil.hpp"
#include "util/WaitExecuteLater.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {

namespace {

using boost::asio::ip::udp;

// Receive errors that only this datagram suffers (an ICMP answer to an earlier send);
// receiving goes on.
bool is_ignored_receive_error(const boost::system::error_code& error)
{
    // This value is accepted whatever the error's category, so it has to be tested before the
    // category check below.
    if (error.value() == 1232)
        return true;
    // The numbers below are errno values and mean something only in the system category; another
    // category may use the same numbers for other errors.
    if (error.category() != boost::system::system_category())
        return false;
    switch (error.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETRESET:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// A non-blocking send or receive that found the socket not ready: the asynchronous
// operation that takes over waits for it (and repeats an interrupted call).
bool not_ready(const boost::system::error_code& error)
{
    return error == boost::asio::error::would_block || error == boost::asio::error::interrupted;
}

std::int64_t whole_seconds(SimpleUdpExchangeProcesser::Duration duration)
{
    // The cast drops the fraction: 2500 milliseconds are shown as 2 seconds. Only the log line in
    // timeout uses this, not the timing.
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

} // namespace

// The exchange starts idle: with try_max_times_ 0 and no retry timer, nothing is received or
// re-sent until start_exchange. The endpoint of any IPv4 address and port 0 makes a socket bound
// to it take a port chosen by the system.
SimpleUdpExchangeProcesser::SimpleUdpExchangeProcesser()
    : sender_endpoint_(boost::asio::ip::address_v4::any(), 0),
      alive_(boost::make_shared<ParentSignData<int>>(1)),
      send_counter_(0),
      random_source_(&kernel_random_uint32),
      try_max_times_(0),
      period_(std::chrono::seconds(3)),
      sends_waiting_(0), datagram_number_(0), sender_log_budget_(std::make_shared<LogBudget>()),
      listed_log_budget_(std::make_shared<LogBudget>(LogBudget::listed())),
      repeated_lines_(boost::make_shared<RepeatedLines>())
{
    // Every line that a sender's datagram causes is charged to one of the two budgets.
    for (LogLimiter* lines : {&input_log_, &trace_log_, &parser_.log_lines()})
        lines->share_budgets(sender_log_budget_, listed_log_budget_);
    parser_.set_callback(
        [this](const ExchangeCommandPtr& command) { return on_parsed_command(command); });
}

SimpleUdpExchangeProcesser::~SimpleUdpExchangeProcesser()
{
    // Handlers still queued hold their own reference to the flag, so they can read the 0 after
    // this object is gone and return without using it.
    alive_->set_value(0);
    log_info("~SimpleUdpExchangeProcesser");
}

boost::asio::io_service& SimpleUdpExchangeProcesser::get_io_service()
{
    // The cast holds only while the socket was made on an io_service. The call goes through
    // socket(), which a derived class supplies, so it cannot be used in this class's constructor
    // or destructor.
    return static_cast<boost::asio::io_service&>(socket().get_executor().context());
}

void SimpleUdpExchangeProcesser::send_exchange_command(const ExchangeCommandPtr& command,
                                                       const udp::endpoint& destination,
                                                       const ExchangeCallback& completion,
                                                       RequestOrigin origin)
{
    // A command refused here is left unstamped, uses up no session number, and its completion is
    // not called.
    if (!before_send_exchange_command(command)) {
        log_line(LOG_NOTIFY, "Skip this command,since before_send_exchange_command is FALSE.");
        return;
    }
    command->set_order(static_cast<std::uint32_t>(unix_time_seconds()));
    // The counter runs up to 4294967293 and then starts again at 1, so a session number is never
    // 0.
    send_counter_ = send_counter_ > 4294967292u ? 1 : send_counter_ + 1;
    command->set_sessionid(send_counter_);
    // The request is entered before it is sent: hold_pending writes the exchangeid into the
    // command, and the frame packed by do_send has to carry it. Without a completion no exchangeid
    // is drawn and the command is sent once, with no re-send.
    if (completion && !hold_pending(command, destination, completion, origin))
        return;
    do_send(command, destination, static_cast<bool>(completion));
}

bool SimpleUdpExchangeProcesser::hold_pending(const ExchangeCommandPtr& command,
                                              const udp::endpoint& destination,
                                              const ExchangeCallback& completion,
                                              RequestOrigin origin)
{
    // The send time is taken once, here, and re-sends do not renew it; timeout measures the age of
    // the request from it.
    const PendingExchange pending{command, destination, completion,
                                  std::chrono::steady_clock::now(), origin};
    std::uint32_t exchangeid = 0;
    if (!draw_exchangeid(exchangeid)) {
        // A guessable exchangeid would let anybody answer: the request is not sent at all.
        const char* const line = "Can not draw a random exchangeid,the request is not sent:";
        if (table_log_.allow(LOG_ERROR, line))
            get_logger()->log(LOG_ERROR, line, command_to_string(command));
        // Each way of failing in this method hands the request to complete_dropped, so a caller
        // that passed a completion hears of it later as a time-out.
        complete_dropped(pending);
        return false;
    }
    command->set_exchangeid(exchangeid);
    if (pending_.full())
        table_log_.log(LOG_ERROR, "command is full,Some command maybe lost!!!");
    boost::optional<PendingExchange> left;
    if (!pending_.add(exchangeid, pending, left)) {
        // A refusal while the table still has room comes from the limit on the request's origin,
        // and gets a line of its own; a full table was already reported above.
        if (!pending_.full())
            table_log_.log(LOG_WARNING,
                           "Requests of the management port fill their share,refuse action:",
                           command->action());
        complete_dropped(pending);
        return false;
    }
    // Adding may push another request out of the table. That one ends here as a time-out, while
    // the new request goes on to be sent.
    if (left)
        complete_dropped(*left);
    return true;
}

bool SimpleUdpExchangeProcesser::draw_exchangeid(std::uint32_t& exchangeid)
{
    // A drawn number is rejected when it is 0 or already belongs to a pending request, since two
    // requests under one number could not be told apart by their answers. The bound keeps the loop
    // finite; a random source that is missing or fails ends it at once, and exchangeid is then
    // left unchanged.
    for (int attempt = 0; attempt < DRAW_ATTEMPTS; ++attempt) {
        std::uint32_t drawn = 0;
        if (!random_source_ || !random_source_(drawn))
            return false;
        if (drawn != 0 && !pending_.contains(drawn)) {
            exchangeid = drawn;
            return true;
        }
    }
    return false;
}

void SimpleUdpExchangeProcesser::send_exchange_command(const ExchangeCommandPtr& command,
                                                       const std::string& address, int port,
                                                       const ExchangeCallback& completion)
{
    send_exchange_command(command, make_endpoint(address, port), completion);
}

void SimpleUdpExchangeProcesser::send_to_sender(const ExchangeCommandPtr& command,
                                                const ExchangeCallback& completion)
{
    // Call this while the datagram to be answered is still being handled: the next receive puts
    // another peer into sender_endpoint_.
    send_exchange_command(command, sender_endpoint_, completion);
}

void SimpleUdpExchangeProcesser::dummy_callback(int code, const ExchangeCommandPtr& command)
{
    // An exchange that went well can still carry a failure: the code reported by the peer in the
    // command then takes the place of the exchange's own.
    if (code == VMR_CMD_EXEC_OK && command)
        code = command->result();
    if (code != VMR_CMD_EXEC_OK && code != VMR_DIFFERED_CALLBACK)
        log_info("Received dummy callback failed:", get_status_message(code));
}

void SimpleUdpExchangeProcesser::complete_dropped(const PendingExchange& dropped)
{
    // Posting lets the completion run after the caller has returned, so it cannot re-enter
    // send_exchange_command halfway through. The handler holds a copy of the request and not this
    // object, so it may run after the exchange is destroyed.
    get_io_service().post([dropped] { dropped.completion(VMR_CMD_EXEC_TIMEOUT, dropped.command); });
}

void SimpleUdpExchangeProcesser::trace(const char* what, const ExchangeCommandPtr& command,
                                       std::uint64_t length, const udp::endpoint& peer, bool own)
{
    // Tested first, so that no endpoint or command text is built for a line that would not be
    // written.
    if (!should_log(LOG_INFO))
        return;
    // The daemon's own requests and their answers are counted apart from what senders cause,
    // so that a listed program's guarding stays readable however much others send.
    LogLimiter& lines = own ? own_trace_log_ : trace_log_;
    lines.log_about(LOG_INFO, what, endpoint_to_log_text(peer),
                    own ? std::string() : listed_program(peer), command_to_string(command),
                    ",length:", static_cast<unsigned long>(length));
}

void SimpleUdpExchangeProcesser::do_send(const ExchangeCommandPtr& command,
                                         const udp::endpoint& destination, bool own)
{
    std::uint64_t size = 0;
    // The frame is built in the parser's send buffer, which the next pack reuses; only a send that
    // completes at once may use it directly. A request that fails to pack stays in pending_, and
    // the retry timer tries it again.
    if (!parser_.pack(command, size)) {
        log_error("Send  message failed!");
        return;
    }
    trace("Send ", command, size, destination, own);
    const boost::asio::const_buffer frame(parser_.send_buffer(), static_cast<std::size_t>(size));
    // Frames leave in the order they were sent: none overtakes one that waits.
    if (sends_waiting_ == 0 && send_now(command, frame, destination))
        return;
    // Beyond this limit the frame is dropped, which bounds the copies held in memory. A request
    // with a completion is still pending and gets its next chance from the retry timer; a command
    // without one is lost.
    if (sends_waiting_ >= SEND_WAIT_LIMIT) {
        table_log_.log(LOG_WARNING,
                       "Drop a send,the socket is full,to:", endpoint_to_log_text(destination));
        return;
    }
    send_later(command, frame, destination);
}

bool SimpleUdpExchangeProcesser::send_now(const ExchangeCommandPtr& command,
                                          const boost::asio::const_buffer& frame,
                                          const udp::endpoint& destination)
{
    // False means that nothing was sent and that the caller must queue the frame. This covers a
    // socket that cannot be made non-blocking, where a direct send could stall the whole loop.
    if (!make_non_blocking())
        return false;
    boost::system::error_code error;
    const std::size_t bytes = socket().send_to(frame, destination, 0, error);
    if (not_ready(error))
        return false;
    // Any other error counts as done too: it is logged and the frame is not queued, as waiting
    // would not cure it.
    handle_send_to(error, bytes, command, destination);
    return true;
}

void SimpleUdpExchangeProcesser::send_later(const ExchangeCommandPtr& command,
                                            const boost::asio::const_buffer& frame,
                                            const udp::endpoint& destination)
{
    // A send that waits owns a copy of its frame until it completes.
    const unsigned char* const bytes = static_cast<const unsigned char*>(frame.data());
    FramePtr copy = boost::make_shared<std::vector<unsigned char>>(bytes, bytes + frame.size());
    AliveFlag alive = alive_;
    // Counted before the operation starts, so that do_send queues every later frame behind this
    // one until the count is back at 0.
    ++sends_waiting_;
    socket().async_send_to(
        boost::asio::buffer(*copy), destination,
        [this, alive, command, copy, destination](const boost::system::error_code& error,
                                                  std::size_t bytes) {
            // The flag is tested before the counter is touched, since sends_waiting_ is a member
            // of the object that may be gone. The captured copy keeps the frame's bytes alive
            // until this handler has run.
            if (alive->value() == 0) {
                log_info("handle_send_to end due to object already destructor,so skip it.");
                return;
            }
            // Failed sends are counted down as well; otherwise the count would creep up to the
            // limit and new frames would be dropped.
            --sends_waiting_;
            handle_send_to(error, bytes, command, destination);
        });
}

bool SimpleUdpExchangeProcesser::make_non_blocking()
{
    // The socket object remembers its mode, so the change is made once and later calls return
    // here. On failure the callers fall back to the asynchronous operations.
    if (socket().non_blocking())
        return true;
    boost::system::error_code error;
    socket().non_blocking(true, error);
    return !error;
}

void SimpleUdpExchangeProcesser::handle_send_to(const boost::system::error_code& error,
                                                std::size_t, const ExchangeCommandPtr&,
                                                const udp::endpoint& destination)
{
    // A failed send fails only its own request: it stays pending and ends as a time-out.
    const char* const line = "Exchange send failed,code:";
    if (error && repeated_lines_->allow(LOG_WARNING, line, endpoint_to_log_text(destination)))
        log_warning(line, error.value(), ",info:", error.message());
}

bool SimpleUdpExchangeProcesser::start()
{
    // The defaults are a period of 3 seconds and 4 tries, which by give_up_time comes to at most
    // 21 seconds for a request.
    start_exchange(3, 4);
    return true;
}

void SimpleUdpExchangeProcesser::stop()
{
    // The timer exists only if start_exchange was given tries. Its cancelled wait reaches timeout
    // as operation_aborted, which does not arm it again, so requests still in pending_ are no
    // longer re-sent or given up.
    if (retry_timer_) {
        boost::system::error_code ignored;
        retry_timer_->cancel(ignored);
    }
    // Closing ends the outstanding receive with an error. If the object still lives, that error
    // goes through handle_datagram to on_exchange_error, which calls stop again, so stop has to
    // bear being repeated.
    close_socket(socket());
}

void SimpleUdpExchangeProcesser::start_exchange(int timeout_seconds, int try_max_times)
{
    start_exchange(std::chrono::seconds(timeout_seconds), try_max_times);
}

void SimpleUdpExchangeProcesser::start_exchange(Duration period, int try_max_times)
{
    // Both values are set before the timer is armed, because arm_retry_timer reads period_. The
    // socket must already be open, since receiving starts at the end.
    period_ = period;
    try_max_times_ = try_max_times;
    flush_counts_by_io_service();
    if (try_max_times_ > 0) {
        retry_timer_ = boost::make_shared<boost::asio::steady_timer>(get_io_service());
        arm_retry_timer();
    }
    start_receive();
}

void SimpleUdpExchangeProcesser::start_receive()
{
    AliveFlag alive = alive_;
    // One receive at a time is outstanding, as they all share the parser's buffer and
    // sender_endpoint_. The next is started only after the datagram has been handled.
    socket().async_receive_from(
        boost::asio::buffer(parser_.receive_buffer(), parser_.receive_buffer_size()),
        sender_endpoint_,
        [this, alive](const boost::system::error_code& error, std::size_t bytes) {
            if (alive->value() == 0) {
                log_info("handle_receive_from end due to object already destructor,so skip it.");
                return;
            }
            handle_receive_from(error, bytes);
        });
}

void SimpleUdpExchangeProcesser::handle_receive_from(boost::system::error_code error,
                                                     std::size_t bytes)
{
    // A command handler may end this exchange: nothing is touched once it is gone.
    const AliveFlag alive = alive_;
    // One wake-up handles up to DRAIN_LIMIT datagrams that are already waiting, which saves a trip
    // through the io_service for each. The limit then gives timers and queued sends their turn.
    for (std::size_t handled = 1;; ++handled) {
        // After a fatal error no receive is started again. The flag is read through the local
        // copy, because the member is gone together with the object.
        if (!handle_datagram(error, bytes) || alive->value() == 0)
            return;
        // receive_waiting replaces error and bytes with those of the next datagram, which the next
        // round handles as if the asynchronous receive had delivered it.
        if (handled == DRAIN_LIMIT || !receive_waiting(error, bytes))
            break;
    }
    start_receive();
}

bool SimpleUdpExchangeProcesser::handle_datagram(const boost::system::error_code& error,
                                                 std::size_t bytes)
{
    if (error && is_ignored_receive_error(error)) {
        const char* const line = "Udp receive should ignored these kind of messages,bytes:";
        log_input(LOG_ERROR, line, [&] {
            get_logger()->log(LOG_ERROR, line, static_cast<unsigned long>(bytes), ",endpoint:",
                              endpoint_to_log_text(sender_endpoint_));
        });
        return true;
    }
    if (error) {
        log_error("Exchange receive failed,code:", error.value(), ",info:", error.message());
        // False tells handle_receive_from to stop receiving; on_exchange_error has by then closed
        // the socket, unless a derived class does otherwise.
        on_exchange_error(error);
        return false;
    }
    ++datagram_number_;
    parse_datagram(bytes);
    return true;
}

bool SimpleUdpExchangeProcesser::receive_waiting(boost::system::error_code& error,
                                                 std::size_t& bytes)
{
    // A socket closed by a handler is left to the receive that follows, as before.
    if (!socket().is_open() || !make_non_blocking())
        return false;
    bytes = socket().receive_from(
        boost::asio::buffer(parser_.receive_buffer(), parser_.receive_buffer_size()),
        sender_endpoint_, 0, error);
    // A real receive error also gives true, so that handle_datagram judges it. False leaves the
    // waiting to start_receive.
    return !not_ready(error);
}

void SimpleUdpExchangeProcesser::parse_datagram(std::size_t bytes)
{
    const unsigned char* position = parser_.receive_buffer();
    const unsigned char* const end = position + bytes;
    // A datagram may hold several frames. The first goes through parse_from, which is given the
    // sender, and the rest through parse, each from where the frame before it ended.
    ExchangeCommandParser::Result result = parser_.parse_from(sender_endpoint_, position, end);
    if (result.first == ExchangeCommandParser::PARSE_FAILED) {
        const char* const line = "parsed message failed!";
        log_input(LOG_ERROR, line, [&] { get_logger()->log(LOG_ERROR, line); });
        return;
    }
    std::size_t frames = result.first == ExchangeCommandParser::PARSE_COMPLETE ? 1 : 0;
    // The loop ends quietly at the end of the datagram or on a frame that is not complete. What
    // such a frame lacks is not awaited from the next datagram, which is parsed from the start of
    // the buffer.
    while (result.first == ExchangeCommandParser::PARSE_COMPLETE && result.second != end) {
        // Tested before another frame is parsed, so a datagram of exactly FRAME_LIMIT frames
        // passes without the line; only a further one is dropped.
        if (frames == FRAME_LIMIT) {
            const char* const line = "Drop the rest of a datagram after 200 frames from:";
            log_input(LOG_WARNING, line, [&] {
                get_logger()->log(LOG_WARNING, line, endpoint_to_log_text(sender_endpoint_));
            });
            return;
        }
        result = parser_.parse(result.second, end);
        if (result.first == ExchangeCommandParser::PARSE_FAILED) {
            const char* const line = "Continue parsed message failed!";
            log_input(LOG_ERROR, line, [&] { get_logger()->log(LOG_ERROR, line); });
            return;
        }
        if (result.first == ExchangeCommandParser::PARSE_COMPLETE)
            ++frames;
    }
}

bool SimpleUdpExchangeProcesser::on_parsed_command(const ExchangeCommandPtr& command)
{
    // Read before any handler runs, so that dispatch_reply judges this very frame.
    const bool ciphered = parser_.last_frame_ciphered();
    if (should_log(LOG_INFO))
        trace("Received ", command, ExchangeCommandParser::frame_size(command), sender_endpoint_,
              has_callback(command));
    // on_command has the first say: a command it takes never reaches dispatch_reply, so a request
    // pending under the same exchangeid stays pending. The parser is told true in either case, and
    // a command nobody handles only leaves a line.
    if (on_command(command) || dispatch_reply(command, ciphered))
        return true;
    const char* const line = "Not handled command:";
    log_input(LOG_WARNING, line,
              [&] { get_logger()->log(LOG_WARNING, line, command_to_string(command)); });
    return true;
}

bool SimpleUdpExchangeProcesser::dispatch_reply(const ExchangeCommandPtr& command, bool ciphered)
{
    if (!command->has_exchangeid()) {
        const char* const line = "The command has no exchangeid,means no need to invoke callback:";
        log_input(LOG_INFO, line,
                  [&] { get_logger()->log(LOG_INFO, line, command_to_string(command)); });
        return false;
    }
    // This is a copy, so the completion and its command outlive the erase below. An entry without
    // a completion means that the exchangeid is unknown, as for a second answer to a request
    // already completed.
    const PendingExchange pending = pending_.find(command->exchangeid());
    if (!pending.completion) {
        const char* const line = "The command had no callback:";
        log_input(LOG_INFO, line,
                  [&] { get_logger()->log(LOG_INFO, line, command_to_string(command)); });
        return false;
    }
    if (!accepts_reply(pending, ciphered))
        return true; // dropped; the request stays pending
    // The destination answers: its next time-out is written at once.
    if (!repeated_lines_->empty())
        repeated_lines_->reset(endpoint_to_log_text(pending.endpoint));
    // Erased before the completion runs: the completion may send new requests, and a repeated
    // answer must not call it twice.
    pending_.erase(command->exchangeid());
    pending.completion(VMR_CMD_EXEC_OK, command);
    return true;
}

bool SimpleUdpExchangeProcesser::accepts_reply(const PendingExchange& pending, bool ciphered)
{
    // The guarded programs live on this machine: what was asked of a loopback address
    // is answered only from a loopback address.
    if (pending.endpoint.address().is_loopback() && !sender_endpoint_.address().is_loopback()) {
        const char* const line = "Drop reply to a loopback request from:";
        log_input(LOG_WARNING, line, [&] {
            get_logger()->log(LOG_WARNING, line, endpoint_to_log_text(sender_endpoint_));
        });
        return false;
    }
    // Whoever holds the key enciphers its replies as the request was: a clear frame could
    // come from anybody who guessed the exchangeid.
    if (is_ciphered_action(pending.command->action()) && !ciphered) {
        const char* const line = "Drop clear reply to an enciphered request from:";
        log_input(LOG_WARNING, line, [&] {
            get_logger()->log(LOG_WARNING, line, endpoint_to_log_text(sender_endpoint_));
        });
        return false;
    }
    return true;
}

void SimpleUdpExchangeProcesser::arm_retry_timer()
{
    AliveFlag alive = alive_;
    // A steady_timer fires once, so each tick has to arm it again. Setting the expiry also cancels
    // a wait still outstanding, which keeps a single chain of ticks.
    retry_timer_->expires_after(period_);
    retry_timer_->async_wait([this, alive](const boost::system::error_code& error) {
        if (alive->value() == 0) {
            log_info("timeout end due to object already destructor,so skip it.");
            return;
        }
        timeout(error);
    });
}

void SimpleUdpExchangeProcesser::timeout(const boost::system::error_code& error)
{
    // A cancelled wait must not arm the timer again, or stop would not end the ticks.
    if (error == boost::asio::error::operation_aborted)
        return;
    if (!pending_.empty()) {
        expired_.clear();
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        for (const auto& entry : pending_) {
            const ExchangeCommandPtr& command = entry.second.command;
            // The age counts from the first send, so once it passes the period the request is
            // re-sent at every tick.
            if (now - entry.second.sent <= period_)
                continue;
            // The command's channel counts its re-sends. With 4 tries a request at channel 4 goes
            // out once more as 5, and at the next tick 5 is above 4 and it expires.
            if (try_max_times_ <= 0 || static_cast<std::int64_t>(command->channel()) > try_max_times_) {
                // Only noted here: erasing entries or running completions inside the loop would
                // change the table while it is being walked.
                expired_.push_back(entry.first);
                continue;
            }
            command->set_channel(command->channel() + 1);
            if (should_log(LOG_INFO))
                own_trace_log_.log_about(LOG_INFO, "Send timeout,re-send times:",
                                         endpoint_to_log_text(entry.second.endpoint),
                                         std::string(),
                                         static_cast<unsigned>(command->channel()),
                                         ",try again:", command_to_string(command));
            // Goes straight to do_send, so exchangeid and session number stay the same and a late
            // answer to an earlier send still matches.
            do_send(command, entry.second.endpoint, true);
        }
        for (std::uint32_t exchangeid : expired_) {
            // Looked up again, because the completion of a request handled before it may have
            // changed the table meanwhile.
            const PendingExchange pending = pending_.find(exchangeid);
            if (!pending.completion)
                continue;
            // The two lines come at one moment: both are written, or both left out.
            const std::string destination = endpoint_to_log_text(pending.endpoint);
            const char* const line = "Send timeout for command:";
            if (repeated_lines_->allow(LOG_ERROR, line, destination) &&
                table_log_.allow(LOG_ERROR, line))
                get_logger()->log(LOG_ERROR, line, command_to_string(pending.command));
            const char* const params = "PARAMS of try_max_times_:";
            if (repeated_lines_->allow(LOG_ERROR, params, destination))
                table_log_.log(LOG_ERROR, params, try_max_times_, ",timeout_seconds_:",
                               static_cast<long>(whole_seconds(period_)));
            // As in dispatch_reply, the entry goes first, so that the completion finds the table
            // without it and may send anew.
            pending_.erase(exchangeid);
            pending.completion(VMR_CMD_EXEC_TIMEOUT, pending.command);
        }
    }
    // Armed even when nothing is pending, since sending a request does not start the timer.
    arm_retry_timer();
}

bool SimpleUdpExchangeProcesser::has_callback(const ExchangeCommandPtr& command) const
{
    return command->has_exchangeid() && pending_.contains(command->exchangeid());
}

SimpleUdpExchangeProcesser::Duration SimpleUdpExchangeProcesser::give_up_time() const
{
    // The first re-send comes on the first tick more than a period after the send, at most
    // two periods after it, the others a tick apart, and the tick after the last gives up.
    // An exchange without re-sends has no retry timer and gives nothing up: two periods
    // stand for it.
    const int ticks_after_first = try_max_times_ > 0 ? try_max_times_ + 1 : 0;
    // With a period of 3 seconds and 4 tries this is 3 * (2 + 5) = 21 seconds; without tries it is
    // 3 * 2 = 6.
    return period_ * (2 + ticks_after_first);
}

bool SimpleUdpExchangeProcesser::before_send_exchange_command(const ExchangeCommandPtr&)
{
    return true;
}

// Taking nothing here sends every command on to dispatch_reply, which is all that a pure requester
// needs.
bool SimpleUdpExchangeProcesser::on_command(const ExchangeCommandPtr&) { return false; }

std::string SimpleUdpExchangeProcesser::listed_program(const udp::endpoint&) const
{
    return std::string();
}

void SimpleUdpExchangeProcesser::flush_counts_by_io_service()
{
    // Done from start_exchange and not from the constructor, because get_io_service needs the
    // socket of the derived class.
    const WaitExecuteLater::Schedule schedule = WaitExecuteLater::schedule_on(get_io_service());
    for (LogLimiter* lines :
         {&input_log_, &table_log_, &trace_log_, &own_trace_log_, &parser_.log_lines()})
        lines->flush_by(schedule);
    sender_log_budget_->flush_by(schedule);
    listed_log_budget_->flush_by(schedule);
}

void SimpleUdpExchangeProcesser::log_exchange_error(const boost::system::error_code& error)
{
    log_error("SimpleUdpExchangeProcesser::on_exchange_error code:", error.value(), ",msg:",
              error.message());
}

void SimpleUdpExchangeProcesser::on_exchange_error(const boost::system::error_code& error)
{
    // Logged before stop, so that the cause stands ahead of whatever closing the socket brings
    // about.
    log_exchange_error(error);
    stop();
}

} // namespace orvantis
