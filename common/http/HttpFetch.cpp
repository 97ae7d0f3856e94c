/*
 * Turns one function call into one HttpClient request and delivers its result to a handler or a
 * waiting caller. The asynchronous functions all funnel into start_client, differing in the
 * method, in whether a path sends the body to a file, and in whether a JSON adapter wraps the
 * handler. The synchronous ones start a text request and then wait on a shared slot that the
 * handler fills. check_json_result works apart from these, on a code and text already received.
 */
#include "http/HttpFetch.hpp"

#include "http/FileBufferedMessage.hpp"
#include "http/SyncTextHandle.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "json/JsonUtil.hpp"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

namespace orvantis {

namespace {

// Must stay convertible to HttpClient::response_type, because set_response takes a pointer to
// that.
typedef http::FileBufferedMessage<http::BufferedMessage<http::Response>> file_response;

// Builds and starts one client; its body goes into the file at path when one is given.
// A failure here still reaches the handler, once and on a later turn.
void start_client(boost::asio::io_service& io_service, const std::string& url, const char* method,
                  const http_text_handler& handler, const http_params_ptr& headers,
                  const http_params_ptr& parameters, int timeout_seconds, const std::string* path,
                  const TransferFloor& floor = TransferFloor())
{
    try {
        // This local pointer ends with the block; after start the pending operations keep the
        // client alive.
        const boost::shared_ptr<HttpClient> client = boost::make_shared<HttpClient>(
            io_service, url, method, handler, headers, parameters, timeout_seconds);
        // Without a path the client keeps the response message it was built with, which holds the
        // body in memory.
        if (path)
            client->set_response(boost::make_shared<file_response>(*path));
        // Callers that pass no floor hand over a default one here, which leaves only the silence
        // between reads bounded.
        client->set_transfer_floor(floor);
        client->start();
    } catch (const std::exception& e) {
        log_error("Start http request failed:", e.what());
        // The bind stores copies of the handler and the text, because the exception and the
        // caller's handler may be gone when the I/O service runs it.
        io_service.post(
            boost::bind(handler, int(VMR_SSL_SHAKE_HAND_FAILED), std::string(e.what())));
    }
}

// Turns an asynchronous request into a blocking one: request receives a handler that fills the
// slot, and wait returns the code once it is filled or the wait is given up.
int wait_for(boost::asio::io_service& io_service,
             const boost::function<void(const http_text_handler&)>& request, std::string& text)
{
    // Shared with the handler, so an answer that arrives after the wait was given up still writes
    // into a living object rather than this function's dead stack frame.
    const boost::shared_ptr<sync_text_handle> slot = boost::make_shared<sync_text_handle>(io_service);
    request([slot](int code, const std::string& result) { (*slot)(code, result); });
    const int code = slot->wait();
    text = slot->text();
    return code;
}

} // namespace

void http_post_to_file(boost::asio::io_service& io_service, const std::string& url,
                       const std::string& path, const http_text_handler& handler,
                       const http_params_ptr& parameters, const http_params_ptr& headers,
                       int timeout_seconds)
{
    // Headers and parameters have the same type, and start_client takes them in the opposite order
    // to this function, so the compiler would not notice a swap.
    start_client(io_service, url, "POST", handler, headers, parameters, timeout_seconds, &path);
}

void http_get_to_file(boost::asio::io_service& io_service, const std::string& url,
                      const std::string& path, const http_text_handler& handler,
                      const http_params_ptr& headers, int timeout_seconds,
                      const TransferFloor& floor)
{
    start_client(io_service, url, "GET", handler, headers, http_params_ptr(), timeout_seconds,
                 &path, floor);
}

void http_post_json(boost::asio::io_service& io_service, const std::string& url,
                    const http_json_handler& handler, const http_params_ptr& headers,
                    const http_params_ptr& parameters, int timeout_seconds)
{
    // The adapter wraps the handler before the client sees it, so a failure to start also reaches
    // the JSON handler through the same conversion.
    start_client(io_service, url, "POST", text_handle_to_json(handler), headers, parameters,
                 timeout_seconds, nullptr);
}

void http_get_json(boost::asio::io_service& io_service, const std::string& url,
                   const http_json_handler& handler, const http_params_ptr& headers,
                   int timeout_seconds)
{
    start_client(io_service, url, "GET", text_handle_to_json(handler), headers, http_params_ptr(),
                 timeout_seconds, nullptr);
}

void http_post_text(boost::asio::io_service& io_service, const std::string& url,
                    const http_text_handler& handler, const http_params_ptr& headers,
                    const http_params_ptr& parameters, int timeout_seconds)
{
    start_client(io_service, url, "POST", handler, headers, parameters, timeout_seconds, nullptr);
}

void http_get_text(boost::asio::io_service& io_service, const std::string& url,
                   const http_text_handler& handler, const http_params_ptr& headers,
                   int timeout_seconds)
{
    start_client(io_service, url, "GET", handler, headers, http_params_ptr(), timeout_seconds,
                 nullptr);
}

int http_post_sync(boost::asio::io_service& io_service, const std::string& url, std::string& text,
                   const http_params_ptr& parameters, const http_params_ptr& headers,
                   int timeout_seconds)
{
    return wait_for(
        io_service,
        [&](const http_text_handler& handler) {
            // Capturing by reference works because wait_for calls this lambda before it returns,
            // while the arguments of http_post_sync still exist. Headers and parameters change
            // places here too.
            http_post_text(io_service, url, handler, headers, parameters, timeout_seconds);
        },
        text);
}

int http_get_sync(boost::asio::io_service& io_service, const std::string& url, std::string& text,
                  const http_params_ptr& headers, int timeout_seconds)
{
    return wait_for(
        io_service,
        [&](const http_text_handler& handler) {
            http_get_text(io_service, url, handler, headers, timeout_seconds);
        },
        text);
}

// Tests from the outside in: transport code, empty body, JSON syntax, then the reply's own success
// flag. *document is written only on success, so after false the caller's pointer is unchanged.
bool check_json_result(int code, const std::string& text, std::string& error,
                       boost::shared_ptr<Json::Value>* document)
{
    error.clear();
    if (code != VMR_CMD_EXEC_OK) {
        // For a code other than success the text is already the reason, or what the server sent: a
        // 302 puts the redirect's location into error, a 404 its body.
        error = text;
        return false;
    }
    if (text.empty()) {
        error = "Empty result!";
        return false;
    }
    const boost::shared_ptr<Json::Value> parsed = parse_json(text);
    if (!parsed) {
        error = "Json parse error!";
        return false;
    }
    if (web_result_success(*parsed)) {
        if (document)
            *document = parsed;
        return true;
    }
    // A reply without success may also lack a usable message; the exception's text then serves as
    // the reason, so a malformed reply does not throw at the caller.
    try {
        error = web_result_error(*parsed);
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

} // namespace orvantis
