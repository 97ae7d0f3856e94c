#pragma once

#include "http/BufferedMessage.hpp"
#include "http/HttpReply.hpp"
#include "http/HttpRequest.hpp"
#include "item/AutoUpdateService.hpp"
#include "log/LogLimiter.hpp"

#include <boost/array.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace orvantis {
namespace update {

class HttpConnectionBoard;
class http_request_context;
typedef boost::shared_ptr<http_request_context> http_request_context_ptr;

// One management connection: reads one request in reads of 1024 bytes, routes it,
// writes the one JSON reply and closes. Held only by shared pointers: the pending read,
// the request's context and the pending write. A request that has not arrived whole
// within the request time-out, whose bytes other than its body (line, headers, chunk
// framing, trailers) pass HEAD_LIMIT, or with more header lines than the message keeps,
// is dropped.
class http_connection : public boost::enable_shared_from_this<http_connection> {
public:
    typedef std::chrono::steady_clock::duration Duration;
    // The largest body buffered before a further read is refused.
    static constexpr std::size_t BODY_LIMIT = 2000;
    // The most bytes of a request other than its body: its line and headers, and after
    // them the chunk framing and trailers of a chunked body.
    static constexpr std::size_t HEAD_LIMIT = 8192;

    http_connection(boost::asio::io_service& io_service,
                    const boost::shared_ptr<HttpConnectionBoard>& board, Duration request_timeout);
    virtual ~http_connection();
    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    // The accept from peer succeeded: counts the connection open, arms its time-out, reads.
    void start(const boost::asio::ip::address& peer);
    // The address the request came from.
    const boost::asio::ip::address& peer() const { return peer_; }
    // The limiter of the lines that requests cause, shared by every connection.
    LogLimiter& log_lines();
    // Writes reply as compact JSON, wrapped as callback(...); when callback is not empty.
    // Only the first reply of a connection is written.
    void write_json_reply(const Json::Value& reply, const std::string& callback);
    // Shuts the socket down and closes it, ignoring errors.
    void close();

private:
    void start_read();
    void handle_read(const boost::system::error_code& error, std::size_t size);
    // Feeds the chunk to the parser; true when it completed the request.
    bool feed_chunk(std::size_t size);
    // Whether the request's bytes other than its body have passed HEAD_LIMIT.
    bool head_too_long() const { return head_size_ > HEAD_LIMIT; }
    // The limited ERROR of a request dropped for its head.
    void log_head_too_long();
    void on_request_timeout(const boost::system::error_code& error);
    void handle_write(const boost::system::error_code& error);

    // The routes (HttpConnectionRoutes.cpp).
    void handle_request();
    void route(const http_request_context_ptr& context);
    // The item's service when it is idle; else the refusal is written (117 or the state).
    static AutoUpdateServicePtr idle_service(const http_request_context_ptr& context);
    void check_update(const http_request_context_ptr& context);
    void update_now(const http_request_context_ptr& context);
    void restart_service(const http_request_context_ptr& context);
    // Whether the user of a client or terminal item is the right one; else the refusal
    // is written. An address that failed too often gets no check for a while.
    bool user_allowed(const http_request_context_ptr& context, const AutoUpdateItemPtr& item);
    // Whether the item's restart may begin: not while a check, an update or a restart of
    // it is under way (a probe in flight is superseded); else the refusal is written.
    bool restart_allowed(const http_request_context_ptr& context, const AutoUpdateItemPtr& item,
                         const AutoUpdateServicePtr& service);
    // After the stop wait or the deferred start: the item looked up again by its id.
    void continue_restart(const http_request_context_ptr& context, int id);
    void restart_service_task(const http_request_context_ptr& context,
                              const AutoUpdateItemPtr& item);
    static void on_check_update_result(const http_request_context_ptr& context, int code,
                                       const ExchangeCommandPtr& answer);
    static void on_update_state(const http_request_context_ptr& context,
                                const AutoUpdateServicePtr& service, int code);
    static void on_restart_state(const http_request_context_ptr& context,
                                 const AutoUpdateServicePtr& service, int code);

    boost::asio::ip::tcp::socket socket_;
    http::BufferedMessage<http::Request> request_;
    boost::array<char, 1024> read_buffer_;
    boost::shared_ptr<HttpConnectionBoard> board_;
    boost::asio::ip::address peer_;
    // The bytes parsed so far that are not body: line, headers, chunk framing, trailers.
    std::size_t head_size_ = 0;
    Duration request_timeout_;
    boost::asio::steady_timer request_timer_;
    // The reply being written; the write's buffers point into it.
    http::http_reply reply_;
    bool counted_ = false;
    bool replied_ = false;
    bool timed_out_ = false;
};

typedef boost::shared_ptr<http_connection> http_connection_ptr;

} // namespace update
} // namespace orvantis
