#pragma once

#include "http/BufferedMessage.hpp"
#include "http/ClientTimer.hpp"
#include "http/HttpParam.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpUrl.hpp"
#include "http/TransferFloor.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

namespace orvantis {

// One HTTP/1.1 request over TCP or TLS on the caller's I/O service: resolve, connect,
// handshake (https), write, read until the response is complete. The handler is
// called exactly once, on a later turn of the I/O service, with
//   0 and the body for status 200; 301 or 302 and the "Location" value; any other
//   status and the body (the body is "" when it went into a file); or a status code
//   and a text: 45 bad URL, 69 resolve, 75/76 connect, 77 TLS (or the client could
//   not be built), 58/56/57 connect/write/read time-out (57 also for a response that
//   falls below its transfer floor), 22 request or body file not
//   written, 21 read failed or connection ended early (or an in-memory body beyond
//   MEMORY_BODY_LIMIT), 47 response not parsable.
// Own it by a shared pointer before start: every pending operation holds one.
class HttpClient : public boost::enable_shared_from_this<HttpClient> {
public:
    typedef boost::function<void(int, const std::string&)> handler_type;
    typedef http::BufferedMessage<http::Response> response_type;
    typedef boost::shared_ptr<response_type> response_ptr;

    // Bytes taken by one read of the response (64 KiB: with 2048 a loopback download
    // runs at a quarter of curl's speed).
    static constexpr std::size_t READ_BUFFER_SIZE = 65536;
    // The largest body kept in memory; a body written to a file has no limit.
    static constexpr std::size_t MEMORY_BODY_LIMIT = 16 * 1024 * 1024;

    // Splits the URL and prepares the transport; no network I/O, never throws.
    HttpClient(boost::asio::io_service& io_service, const std::string& url,
               const std::string& method, const handler_type& handler,
               const http_params_ptr& headers, const http_params_ptr& parameters,
               int timeout_seconds);
    virtual ~HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Replaces the response message (for example by one that writes a file); before start.
    void set_response(const response_ptr& response) { response_ = response; }
    // Sets the least the response must bring, counted from the first read (by default
    // none: only the silence between two reads is bounded); before start.
    void set_transfer_floor(const TransferFloor& floor) { floor_ = floor; }
    // Begins the request and returns at once.
    void start();
    // Logs a failure, calls the handler once and closes; later calls do nothing.
    void finish(int code, const std::string& text);
    // Cuts the connection, cancels the resolution and the timers, forgets the handler.
    void close();

protected:
    // Maps the complete response's status to the outcome.
    virtual void handle_response();
    // Writes the request text.
    virtual void build_request(std::ostream& request);
    // Appends the form parameters, encoded, to the query.
    void build_query();

private:
    friend struct http_client_util;
    typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> ssl_stream_type;
    typedef boost::asio::ip::tcp::resolver::results_type endpoints_type;

    void prepare_transport();
    // Looks the host up; an address is read without the resolver's thread.
    void resolve();
    // Reports an outcome on a later turn, without starting the request.
    void post_finish(int code, const std::string& text);
    void handle_resolve(const boost::system::error_code& error, const endpoints_type& endpoints);
    void prepare_verification();
    void connect_next();
    void handle_connect(const boost::system::error_code& error);
    void handle_ssl_connect(const boost::system::error_code& error);
    // Tries the next address, or finishes with code after the last one.
    void connect_failed(const boost::system::error_code& error, const char* what, int code);
    void handle_handshake(const boost::system::error_code& error);
    void send_request();
    void start_read();
    void handle_read_res_data(const boost::system::error_code& error, std::size_t bytes);
    // Feeds the bytes read; true when the request has finished.
    bool feed_response(std::size_t bytes);
    // The end of the stream; a body delimited by it completes.
    void handle_end_of_stream(const boost::system::error_code& error);
    void read_failed(const boost::system::error_code& error);
    // False, after finishing, when the body sink failed or a memory body grew too large.
    bool body_acceptable();
    void connect_time_out(const boost::system::error_code& error);
    // Starts the floor's count and its timer, when there is a floor.
    void start_floor();
    void arm_floor_timer();
    // Ends the request once the response has fallen below the floor.
    void floor_time_out(const boost::system::error_code& error);
    void report_connect_timeout();
    boost::asio::ip::tcp::socket& tcp_socket();
    template <class Action> void with_stream(Action action);

    boost::asio::io_service& io_service_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::shared_ptr<boost::asio::ssl::context> ssl_context_;
    boost::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    boost::shared_ptr<ssl_stream_type> ssl_stream_;
    std::string url_;
    http::Url parsed_url_;
    std::string host_;
    std::string port_;
    std::string path_;
    std::string query_;
    std::string method_;
    handler_type handler_;
    http_params_ptr headers_;
    http_params_ptr parameters_;
    bool ssl_;
    response_ptr response_;
    std::array<char, READ_BUFFER_SIZE> read_buffer_;
    boost::asio::streambuf request_buffer_;
    std::string error_text_;
    int timeout_;
    ClientTimer connect_timer_;
    ClientTimer read_timer_;
    ClientTimer write_timer_;
    TransferFloor floor_;
    // Runs until the floor's deadline, which moves on as bytes arrive.
    ClientTimer floor_timer_;
    // Why the transport could not be prepared ("" when it could).
    std::string build_error_;
    endpoints_type endpoints_;
    endpoints_type::const_iterator next_endpoint_;
    // Set by finish: every completion after it returns at once.
    bool finished_ = false;
};

} // namespace orvantis
