/*
 * Runs one HTTP or HTTPS request as a chain of asynchronous steps: resolve, connect to one address
 * after another, TLS handshake, write, then reads fed to the response parser. The handlers hold a
 * shared pointer to the client, so it must be owned by one before start, and they either begin the
 * next step or call finish. finish reports one result and closes; finished_ makes the handlers
 * that still arrive return at once. One timer spans everything up to the handshake, others cover
 * the write and each read, and an optional floor ends responses that trickle in too slowly.
 */
#include "http/HttpClient.hpp"

#include "http/HttpError.hpp"
#include "http/UrlLogText.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "util/LookupFence.hpp"
#include "util/SocketUtil.hpp"

#include <boost/asio/placeholders.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <openssl/ssl.h>

#include <locale>

namespace orvantis {

namespace {

const char DEFAULT_USER_AGENT[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64-1; rv:27.0) Gecko/20100101 Firefox/27.0";
const char WRITE_FILE_FAILED[] = "Write file failed!";

// make_address only parses numeric IPv4 or IPv6 text and never looks a name up, so this costs no
// network traffic.
bool is_address_literal(const std::string& host)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

} // namespace

// The write and read steps and their time-outs, the same over TCP and TLS.
struct http_client_util {
    typedef boost::shared_ptr<HttpClient> client_ptr;

    static void handle_write_request(const client_ptr& client,
                                     const boost::system::error_code& error, std::size_t)
    {
        // finish closes the socket, which completes a pending write with an error; without this
        // check that would be logged as a second failure.
        if (client->finished_)
            return;
        client->write_timer_.cancel();
        if (error) {
            client->error_text_ = error.message();
            log_error("http_client_util::handle_write_request failed: ", client->error_text_);
            client->finish(VMR_LOCAL_WRITE_FAILED, client->error_text_);
            return;
        }
        // The floor starts only now, so the time spent on sending the request does not count
        // against the speed of the response.
        client->start_floor();
        client->start_read();
    }

    static void write_time_out(const client_ptr& client, const boost::system::error_code& error)
    {
        time_out(client, error, client->write_timer_,
                 "http_client_util::write_time_out,url:", VMR_SEND_DATA_TIMEOUT);
    }

    static void read_time_out(const client_ptr& client, const boost::system::error_code& error)
    {
        time_out(client, error, client->read_timer_,
                 "http_client_util::read_time_out,url:", VMR_RECV_DATA_TIMEOUT);
    }

private:
    // Ends the request when the timer's current wait has run out.
    static void time_out(const client_ptr& client, const boost::system::error_code& error,
                         const ClientTimer& timer, const char* what, int code)
    {
        // An error means the wait was cancelled. A wait that had already run out when it was
        // cancelled or replaced comes without one, and only expired() tells it from a wait that
        // still stands.
        if (error || client->finished_ || !timer.expired())
            return;
        log_error(what, outside(url_log_text(client->url_)), ",timeout:", client->timeout_);
        client->finish(code, get_status_message(code));
    }
};

// host_, path_, query_ and ssl_ are read from parsed_url_, which therefore has to be declared
// before them: members are initialised in the order of their declaration.
HttpClient::HttpClient(boost::asio::io_service& io_service, const std::string& url,
                       const std::string& method, const handler_type& handler,
                       const http_params_ptr& headers, const http_params_ptr& parameters,
                       int timeout_seconds)
    : io_service_(io_service), resolver_(io_service), url_(url), parsed_url_(url),
      host_(parsed_url_.host()), path_(parsed_url_.path()), query_(parsed_url_.query()),
      method_(method), handler_(handler), headers_(headers), parameters_(parameters),
      ssl_(parsed_url_.schema() == "https" || parsed_url_.schema() == "HTTPS"),
      timeout_(timeout_seconds), connect_timer_(io_service), read_timer_(io_service),
      write_timer_(io_service), floor_timer_(io_service)
{
    // A port in the URL wins over the scheme's own: https without a port gives 443, with :8443 it
    // stays 8443.
    port_ = parsed_url_.has_port() ? parsed_url_.port() : (ssl_ ? "443" : "80");
    if (path_.empty())
        path_ = "/";
    try {
        prepare_transport();
    } catch (const std::exception& e) {
        // Kept for start to report through the handler, since shared_from_this cannot be used in a
        // constructor.
        build_error_ = e.what();
        // start takes an empty build_error_ for success, so a failure without a text gets one
        // here.
        if (build_error_.empty())
            build_error_ = get_status_message(VMR_SSL_SHAKE_HAND_FAILED);
    }
}

// Creates exactly one of socket_ and ssl_stream_, as ssl_ says; the rest of the class picks by the
// same flag. What throws here is caught by the constructor.
void HttpClient::prepare_transport()
{
    if (!ssl_) {
        socket_ = boost::make_shared<boost::asio::ip::tcp::socket>(io_service_);
        return;
    }
    ssl_context_ =
        boost::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // Loads the system's default certificate authorities, against which the handshake checks the
    // server's certificate.
    ssl_context_->set_default_verify_paths();
    ssl_stream_ = boost::make_shared<ssl_stream_type>(io_service_, *ssl_context_);
}

// Gives the TCP socket, which under TLS is the layer below the stream. It needs a transport that
// was built: start ends a request with a build error before it gets here, and close tests the
// pointers instead.
boost::asio::ip::tcp::socket& HttpClient::tcp_socket()
{
    return ssl_ ? ssl_stream_->next_layer() : *socket_;
}

// The two stream types share no base class, so action is a generic lambda that is compiled once
// for each of them.
template <class Action> void HttpClient::with_stream(Action action)
{
    if (ssl_)
        action(*ssl_stream_);
    else
        action(*socket_);
}

void HttpClient::start()
{
    // A response set beforehand is kept, so its body can go elsewhere than into memory.
    if (!response_)
        response_ = boost::make_shared<response_type>();
    if (!parsed_url_.is_valid() || host_.empty()) {
        // Failures known already are posted, so the handler does not run inside start, while its
        // caller may still be setting things up.
        post_finish(VMR_DATA_INVALID, "Invalid url:" + url_log_text(url_));
    } else if (!build_error_.empty()) {
        post_finish(VMR_SSL_SHAKE_HAND_FAILED, build_error_);
    } else if (!response_->sink_good()) {
        post_finish(VMR_LOCAL_WRITE_FAILED, WRITE_FILE_FAILED);
    } else if (timeout_ <= 0) {
        // Without any time to wait, nothing is tried: the request ends as a connect time-out on a
        // later turn.
        io_service_.post(boost::bind(&HttpClient::report_connect_timeout, shared_from_this()));
    } else {
        resolve();
        // This one wait spans the lookup, the tries of all addresses and the TLS handshake;
        // send_request cancels it. It is not renewed for a further address.
        connect_timer_.arm(timeout_, boost::bind(&HttpClient::connect_time_out, shared_from_this(),
                                                 boost::asio::placeholders::error));
    }
}

void HttpClient::resolve()
{
    if (is_address_literal(host_)) {
        // An address needs no lookup, and so no thread of the resolver's, which would
        // stay for the rest of the run: it is read here and handled on a later turn.
        boost::system::error_code error;
        // numeric_host makes the call fail rather than ask a name server; the error, if there is
        // one, takes the same way through handle_resolve as a failed lookup.
        const endpoints_type endpoints =
            resolver_.resolve(host_, port_, boost::asio::ip::tcp::resolver::numeric_host, error);
        io_service_.post(
            boost::bind(&HttpClient::handle_resolve, shared_from_this(), error, endpoints));
        return;
    }
    // The handler, and the pass with it, goes once the resolver's thread is done.
    const boost::shared_ptr<HttpClient> self = shared_from_this();
    // address_configured leaves out address families that this machine has no address for, so that
    // connect_next need not try IPv6 addresses on a machine with IPv4 alone.
    resolver_.async_resolve(host_, port_, boost::asio::ip::tcp::resolver::address_configured,
                            [self, pass = LookupFence::enter()](
                                const boost::system::error_code& error,
                                const endpoints_type& endpoints) {
                                self->handle_resolve(error, endpoints);
                            });
}

void HttpClient::post_finish(int code, const std::string& text)
{
    io_service_.post(boost::bind(&HttpClient::finish, shared_from_this(), code, text));
}

void HttpClient::finish(int code, const std::string& text)
{
    // The first result counts. A time-out and a socket error may both be under way, and the later
    // one ends here.
    if (finished_)
        return;
    // Set before the handler runs, so that a call that comes back into finish from the handler
    // does nothing.
    finished_ = true;
    if (code != VMR_CMD_EXEC_OK) {
        // For these codes text is the redirect target, so it is logged as a URL.
        const bool redirect = code == 301 || code == 302;
        log_error("HttpClient failed,code:", code,
                  ",msg:", outside(redirect ? url_log_text(text) : text),
                  ",code msg:", get_status_message(code));
    }
    // Moved out of the member, so that it runs at most once and a handler that calls close does
    // not destroy itself while it runs.
    handler_type handler;
    handler.swap(handler_);
    if (handler) {
        // An exception from the handler stops here: it would otherwise skip close and leave
        // through the I/O service's run.
        try {
            handler(code, text);
        } catch (const std::exception& e) {
            log_error("HttpClient handler failed:", e.what());
        } catch (...) {
            log_error("HttpClient handler failed with an unknown exception");
        }
    }
    close();
}

// Only one of the two transports exists, and neither when building it failed, hence the tests.
// Closing the socket makes its pending operations complete with an error. Clearing handler_ also
// frees what the handler holds, which may be the owner of this client.
void HttpClient::close()
{
    resolver_.cancel();
    if (socket_)
        close_socket(*socket_);
    if (ssl_stream_)
        close_socket(ssl_stream_->next_layer());
    connect_timer_.cancel();
    read_timer_.cancel();
    write_timer_.cancel();
    floor_timer_.cancel();
    handler_.clear();
}

void HttpClient::handle_resolve(const boost::system::error_code& error,
                                const endpoints_type& endpoints)
{
    if (finished_)
        return;
    // A lookup can succeed without addresses; it is then reported as host not found, so that the
    // reason is not the text of a success.
    if (error || endpoints.empty()) {
        const std::string reason =
            error ? error.message()
                  : boost::system::error_code(boost::asio::error::host_not_found).message();
        log_error("handle_resolve failed,reason:", reason);
        finish(VMR_DNS_RESOLVE_ERROR, reason);
        return;
    }
    // Kept for the whole connect phase: connect_failed compares next_endpoint_ with the end of
    // this list.
    endpoints_ = endpoints;
    next_endpoint_ = endpoints_.begin();
    if (ssl_)
        prepare_verification();
    connect_next();
}

// Has to run before the handshake, which takes these settings over. With verify_peer the handshake
// fails unless the certificate leads to a known authority, and the callback asks that it also
// names host_.
void HttpClient::prepare_verification()
{
    boost::system::error_code ignored;
    ssl_stream_->set_verify_mode(boost::asio::ssl::verify_peer, ignored);
    ssl_stream_->set_verify_callback(boost::asio::ssl::host_name_verification(host_), ignored);
    // Server names go into the handshake; address literals may not (RFC 6066).
    if (!is_address_literal(host_))
        SSL_set_tlsext_host_name(ssl_stream_->native_handle(), host_.c_str());
}

// Tries the address at next_endpoint_, which must not be the end of the list; handle_resolve and
// connect_failed check that before they call.
void HttpClient::connect_next()
{
    boost::asio::ip::tcp::socket& socket = tcp_socket();
    // A fresh socket for every address, opened for that address's protocol.
    close_socket(socket);
    socket.async_connect(
        next_endpoint_->endpoint(),
        boost::bind(ssl_ ? &HttpClient::handle_ssl_connect : &HttpClient::handle_connect,
                    shared_from_this(), boost::asio::placeholders::error));
}

void HttpClient::handle_connect(const boost::system::error_code& error)
{
    if (finished_)
        return;
    if (error) {
        connect_failed(error, "handle_connect failed,reason:", VMR_CONNECT_SERVER_FAILED);
        return;
    }
    send_request();
}

void HttpClient::handle_ssl_connect(const boost::system::error_code& error)
{
    if (finished_)
        return;
    if (error) {
        connect_failed(error, "handle_ssl_connect failed,reason:", VMR_CONNECT_SSL_SERVER_FAILED);
        return;
    }
    // The connect timer still runs here, so a server that accepts the connection but never answers
    // the handshake is given up too.
    ssl_stream_->async_handshake(boost::asio::ssl::stream_base::client,
                                 boost::bind(&HttpClient::handle_handshake, shared_from_this(),
                                             boost::asio::placeholders::error));
}

void HttpClient::connect_failed(const boost::system::error_code& error, const char* what, int code)
{
    // With addresses A and B, a failure of A moves on to B without a log line; when B fails as
    // well the end is reached, and B's error is the one reported.
    if (++next_endpoint_ != endpoints_.end()) {
        connect_next();
        return;
    }
    log_error(what, error.message());
    finish(code, error.message());
}

void HttpClient::handle_handshake(const boost::system::error_code& error)
{
    if (finished_)
        return;
    // Other than a failed connect, a failed handshake ends the request even if further addresses
    // are left.
    if (error) {
        log_error("handshake failed,reason:", error.message());
        finish(VMR_SSL_SHAKE_HAND_FAILED, "Handshake ssl host failed!");
        return;
    }
    send_request();
}

void HttpClient::send_request()
{
    connect_timer_.cancel();
    {
        std::ostream request(&request_buffer_);
        // The global locale could group digits and write a Content-Length of 1234 as 1,234; the
        // classic one does not.
        request.imbue(std::locale::classic());
        build_request(request);
    }
    // The parser and the body start empty before the first byte of this response can arrive.
    response_->clear();
    const boost::shared_ptr<HttpClient> self = shared_from_this();
    with_stream([this, &self](auto& stream) {
        // async_write calls back once the whole buffer is sent or an error came. request_buffer_
        // has to live until then, which self in the handler ensures.
        boost::asio::async_write(stream, request_buffer_,
                                 boost::bind(&http_client_util::handle_write_request, self,
                                             boost::asio::placeholders::error,
                                             boost::asio::placeholders::bytes_transferred));
    });
    write_timer_.arm(timeout_, boost::bind(&http_client_util::write_time_out, self,
                                           boost::asio::placeholders::error));
}

// Appends to the query of the URL: a=1 there and a parameter b of 2 give a=1&b=2. As query_ itself
// grows, a second call would add the parameters again; it runs once, from send_request, after the
// connection stands.
void HttpClient::build_query()
{
    for (const http_param_pair& pair : *parameters_) {
        if (!query_.empty())
            query_ += '&';
        query_ += url_encode(pair.name) + "=" + url_encode(pair.value);
    }
}

void HttpClient::build_request(std::ostream& request)
{
    if (parameters_)
        build_query();
    // Decides where the query goes: behind the path for GET, into the body as a form for other
    // methods.
    const bool get = method_ == "GET" || method_ == "get";
    const bool fragment = parsed_url_.has_fragment();

    request << method_ << " " << path_;
    if (get) {
        if (!query_.empty())
            request << "?" << query_;
        if (fragment)
            request << "#" << parsed_url_.fragment();
    }
    request << " HTTP/1.1\r\n";
    request << "Host: " << host_ << "\r\n";
    // The caller's headers are written below as they are, so the default is left out when they
    // have a User-Agent: it would be sent twice.
    if (!headers_ || !has_http_param(*headers_, "User-Agent"))
        request << "User-Agent"
                << ": " << DEFAULT_USER_AGENT << "\r\n";
    if (headers_)
        for (const http_param_pair& pair : *headers_)
            request << pair.name << ": " << pair.value << "\r\n";
    if (!headers_ || !has_http_param(*headers_, "Accept"))
        request << "Accept"
                << ": "
                << "*/*"
                << "\r\n";

    std::string body;
    // The body is put together before the headers end, because Content-Length counts its bytes:
    // a=1&b=2 gives 7.
    if (!get && !query_.empty()) {
        body = query_;
        if (fragment)
            body += "#" + parsed_url_.fragment();
        request << "Content-Type: application/x-www-form-urlencoded \r\n";
        request << "Content-Length: " << body.size() << " \r\n";
    }
    request << "\r\n" << body;
}

void HttpClient::start_read()
{
    const boost::shared_ptr<HttpClient> self = shared_from_this();
    with_stream([this, &self](auto& stream) {
        // One read is pending at a time, since all of them fill read_buffer_: the next starts only
        // after feed_response has used the bytes of the last.
        stream.async_read_some(boost::asio::buffer(read_buffer_),
                               boost::bind(&HttpClient::handle_read_res_data, self,
                                           boost::asio::placeholders::error,
                                           boost::asio::placeholders::bytes_transferred));
    });
    // Armed anew for each read, so timeout_ limits the silence between two arrivals, not the whole
    // response. With 30 seconds, a byte every 20 seconds never trips it; the floor is there for
    // that.
    read_timer_.arm(timeout_, boost::bind(&http_client_util::read_time_out, self,
                                          boost::asio::placeholders::error));
}

void HttpClient::handle_read_res_data(const boost::system::error_code& error, std::size_t bytes)
{
    if (finished_)
        return;
    read_timer_.cancel();
    if (floor_.enabled())
        floor_.add(bytes, TransferFloor::Clock::now());
    // The bytes go to the parser before the error is looked at, so that data that came along with
    // an error is not lost. True means the request has ended, and no further read may start.
    if (bytes > 0 && feed_response(bytes))
        return;
    if (!error)
        start_read();
    else if (error == boost::asio::error::eof)
        handle_end_of_stream(error);
    else
        read_failed(error);
}

bool HttpClient::feed_response(std::size_t bytes)
{
    try {
        std::size_t offset = 0;
        while (offset < bytes) {
            // feed tells how many bytes it took, so one buffer may need several turns.
            offset += response_->feed(read_buffer_.data() + offset, bytes - offset);
            // Asked before is_complete, so that a response that is complete but too large, or not
            // fully written to its file, ends as a failure.
            if (!body_acceptable())
                return true;
            // Bytes behind the end of the response are ignored: the connection serves one request
            // and is closed by finish.
            if (response_->is_complete()) {
                handle_response();
                return true;
            }
        }
    } catch (const http::Error& e) {
        error_text_ = e.what();
        log_error("Parse http failed:", error_text_);
        finish(VMR_HTTP_PARSER_FAILED, error_text_);
        return true;
    }
    return false;
}

void HttpClient::handle_end_of_stream(const boost::system::error_code& error)
{
    // Feeding 0 bytes tells the parser that the stream has ended. This is what completes a
    // response with neither a Content-Length nor chunked encoding, whose body runs until the
    // server closes.
    response_->feed(read_buffer_.data(), 0);
    if (!body_acceptable())
        return;
    if (response_->is_complete())
        handle_response();
    else
        read_failed(error);
}

void HttpClient::read_failed(const boost::system::error_code& error)
{
    close_socket(tcp_socket());
    error_text_ = error.message();
    log_error("HttpClient::handle_read_res_data failed: ", error_text_);
    // An oversized body ends with the same code; the text tells the two apart.
    finish(VMR_LOCAL_READ_FAILED, error_text_);
}

// On false the request has already been finished, so callers must simply return.
bool HttpClient::body_acceptable()
{
    if (!response_->sink_good()) {
        error_text_ = WRITE_FILE_FAILED;
        finish(VMR_LOCAL_WRITE_FAILED, error_text_);
        return false;
    }
    // This bounds bodies held in memory; one that goes into a file leaves body() empty and passes.
    // The size is tested after the bytes were added, and a body of exactly the limit is accepted.
    if (response_->body().size() > MEMORY_BODY_LIMIT) {
        log_error("Response body too large,url:", outside(url_log_text(url_)),
                  ",limit:", static_cast<unsigned long>(MEMORY_BODY_LIMIT));
        error_text_ = "Response body larger than " + std::to_string(MEMORY_BODY_LIMIT) + " bytes";
        finish(VMR_LOCAL_READ_FAILED, error_text_);
        return false;
    }
    return true;
}

// The handler gets VMR_CMD_EXEC_OK for status 200 and otherwise the HTTP status itself as the
// code. A redirect is not followed: for 301 and 302 the text is the Location header, and the
// caller decides. Every other status, 204 included, counts as a failure and comes with its body.
void HttpClient::handle_response()
{
    const int status = response_->status_code();
    if (status == 301 || status == 302) {
        const std::string location = response_->get_header("Location");
        log_info("Url redirect to :", outside(url_log_text(location)));
        finish(status, location);
    } else if (status == 200) {
        finish(VMR_CMD_EXEC_OK, response_->body());
    } else {
        log_error("Response not success,code:", status, ",body:", outside(response_->body()));
        finish(status, response_->body());
    }
}

void HttpClient::connect_time_out(const boost::system::error_code& error)
{
    if (error || finished_ || !connect_timer_.expired())
        return;
    report_connect_timeout();
}

// Also posted directly by start when timeout_ is not positive. No wait was armed then, so the
// expired() test of connect_time_out would drop it.
void HttpClient::report_connect_timeout()
{
    log_error("Connect timeout,host:", outside(host_), ",port:", outside(port_));
    finish(VMR_CONNECTION_TIMEOUT, get_status_message(VMR_CONNECTION_TIMEOUT));
}

void HttpClient::start_floor()
{
    // Without a floor its timer is never armed, and only the read timer limits the response.
    if (!floor_.enabled())
        return;
    floor_.start(TransferFloor::Clock::now());
    arm_floor_timer();
}

void HttpClient::arm_floor_timer()
{
    // Reads only add to floor_ and leave this timer alone; floor_time_out looks at the deadline
    // again when the wait runs out. That saves a cancel and a new wait for every read.
    floor_timer_.arm_at(floor_.deadline(),
                        boost::bind(&HttpClient::floor_time_out, shared_from_this(),
                                    boost::asio::placeholders::error));
}

void HttpClient::floor_time_out(const boost::system::error_code& error)
{
    if (error || finished_ || !floor_timer_.expired())
        return;
    // If bytes have moved the deadline from second 10 to second 14, the wait that runs out at 10
    // is armed again for 14.
    if (TransferFloor::Clock::now() < floor_.deadline()) {
        arm_floor_timer(); // bytes came meanwhile
        return;
    }
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(floor_.window());
    log_error("Response too slow,url:", outside(url_log_text(url_)), ",less than ",
              static_cast<unsigned long>(floor_.bytes()), " bytes in ",
              static_cast<long>(window.count()), " ms");
    // The same code as a read time-out, so a caller treats a response that is too slow like one
    // that stopped; the log line above tells them apart.
    finish(VMR_RECV_DATA_TIMEOUT, get_status_message(VMR_RECV_DATA_TIMEOUT));
}

} // namespace orvantis
