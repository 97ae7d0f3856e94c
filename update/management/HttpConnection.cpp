// Reading one request and writing its one reply; the routes are in HttpConnectionRoutes.cpp.
#include "management/HttpConnection.hpp"

#include "http/HttpError.hpp"
#include "log/Logger.hpp"
#include "management/HttpConnectionBoard.hpp"
#include "util/SocketUtil.hpp"
#include "json/JsonUtil.hpp"

#include <boost/asio/write.hpp>
#include <boost/weak_ptr.hpp>

namespace orvantis {
namespace update {

http_connection::http_connection(boost::asio::io_service& io_service,
                                 const boost::shared_ptr<HttpConnectionBoard>& board,
                                 Duration request_timeout)
    : socket_(io_service), board_(board),
      request_timeout_(request_timeout), request_timer_(io_service)
{
}

// Several paths in handle_read just return without starting another read. The finished handler
// then lets go of its reference, and once no other owner is left the connection is closed and
// uncounted here.
http_connection::~http_connection()
{
    close();
}

void http_connection::start(const boost::asio::ip::address& peer)
{
    peer_ = peer;
    board_->connection_opened(peer_);
    counted_ = true;
    // The timer holds only a weak reference; a strong one would keep a finished connection alive
    // until the time-out.
    boost::weak_ptr<http_connection> weak = shared_from_this();
    request_timer_.expires_after(request_timeout_);
    request_timer_.async_wait([weak](const boost::system::error_code& error) {
        if (boost::shared_ptr<http_connection> self = weak.lock())
            self->on_request_timeout(error);
    });
    start_read();
}

void http_connection::start_read()
{
    // The pending read owns the connection, and with it read_buffer_, until its handler has run.
    boost::shared_ptr<http_connection> self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(read_buffer_),
                            [self](const boost::system::error_code& error, std::size_t size) {
                                self->handle_read(error, size);
                            });
}

void http_connection::handle_read(const boost::system::error_code& error, std::size_t size)
{
    if (timed_out_)
        return; // closed by the time-out, which said so
    if (error) {
        if (error == boost::asio::error::eof && !request_.is_complete()) {
            try {
                // Zero bytes tell the parser that the input has ended, which can complete a
                // message that has no other mark of its end.
                request_.feed(read_buffer_.data(), 0);
            } catch (const http::Error&) {
                // an end that leaves the message broken leaves it incomplete too
            }
            if (request_.is_complete()) {
                handle_request();
                return;
            }
        }
        log_lines().log(LOG_ERROR, "Http read failed: ", error.message());
        return;
    }
    // Checked before the new chunk is fed, so this measures the earlier chunks: the body held can
    // pass BODY_LIMIT by at most one read buffer.
    if (request_.body().size() > BODY_LIMIT) {
        log_lines().log(LOG_ERROR, "Request body too long,maybe attack:");
        return;
    }
    bool complete = false;
    try {
        complete = feed_chunk(size);
    } catch (const http::Error& parse_error) {
        if (parse_error.code() == HPE_HEADER_OVERFLOW) // too many header lines
            log_head_too_long();
        else
            log_lines().log(LOG_ERROR, "Parse http failed:", parse_error.what());
        return;
    }
    // Comes before the test of complete, so a request whose head is too long is not served even
    // when it arrived whole.
    if (head_too_long()) {
        log_head_too_long();
        return;
    }
    if (complete)
        handle_request();
    else
        start_read();
}

// Feeds one read to the parser, which may take it in several steps, and returns whether the
// request is complete.
bool http_connection::feed_chunk(std::size_t size)
{
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t body_before = request_.body().size();
        const std::size_t used = request_.feed(read_buffer_.data() + offset, size - offset);
        offset += used;
        // Bytes used that did not go into the body count as head: if 300 are used and the body
        // grows by 120, head_size_ grows by 180.
        head_size_ += used - (request_.body().size() - body_before);
        if (request_.is_complete())
            return true; // what follows the request is ignored
    }
    return false;
}

void http_connection::log_head_too_long()
{
    log_lines().log(LOG_ERROR, "Request line and headers too long,maybe attack:",
                    peer_.to_string());
}

void http_connection::on_request_timeout(const boost::system::error_code& error)
{
    // The timer limits only the arrival of the request. It is not cancelled once the request is
    // complete, so it may still expire while the reply is being made, and then does nothing.
    if (error == boost::asio::error::operation_aborted || request_.is_complete())
        return;
    log_lines().log(LOG_INFO, "Http request not complete in time,close it.");
    // Closing the socket ends the pending read with an error; this flag keeps handle_read from
    // logging that as a failed read.
    timed_out_ = true;
    close();
}

void http_connection::write_json_reply(const Json::Value& reply, const std::string& callback)
{
    if (replied_)
        return;
    replied_ = true;
    std::string json = json_to_string(reply);
    const std::size_t end = json.find_last_not_of("\r\n\t ");
    // Cuts trailing white space before the text is wrapped: in {"a":1} plus a newline, the last
    // kept character is at 6, so the erase starts at 7. Text of white space alone becomes empty.
    json.erase(end == std::string::npos ? 0 : end + 1);
    // Kept in a member because the buffers given to async_write must stay valid until handle_write
    // is called.
    reply_ = http::http_reply::jsonp_reply(json, callback);
    boost::shared_ptr<http_connection> self = shared_from_this();
    boost::asio::async_write(
        socket_, reply_.to_buffers(),
        [self](const boost::system::error_code& error, std::size_t) { self->handle_write(error); });
}

void http_connection::handle_write(const boost::system::error_code& error)
{
    if (!error)
        log_lines().log(LOG_INFO, "normal close it.");
    close();
}

// May be called repeatedly, as the time-out or handle_write is followed by the destructor.
// counted_ pairs each connection_opened with one connection_closed, and a connection that was
// never started reports none.
void http_connection::close()
{
    boost::system::error_code ignored;
    request_timer_.cancel(ignored);
    if (socket_.is_open())
        close_socket(socket_);
    if (counted_) {
        counted_ = false;
        board_->connection_closed(peer_);
    }
}

LogLimiter& http_connection::log_lines()
{
    return board_->lines();
}

} // namespace update
} // namespace orvantis
