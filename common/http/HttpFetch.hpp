#pragma once

// The entry points for outgoing HTTP requests: one HttpClient each, its body into a
// file or into memory, the result as text or JSON. The asynchronous helpers return at
// once and call their handler once, later, from the I/O service, with the codes of
// HttpClient; the synchronous ones run that I/O service until the answer is there.

#include "http/HttpClient.hpp"
#include "http/HttpParam.hpp"
#include "http/SyncTextHandle.hpp"
#include "http/TextHandleToJson.hpp"
#include "http/TransferFloor.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include <json/value.h>

#include <string>

namespace orvantis {

// The completion of a text request: (code, body, location or error text).
typedef HttpClient::handler_type http_text_handler;

// POST or GET with the body written into the file at path (the text is then "" except
// for a redirect's location or an error text). The GET may set a floor for the pace of
// the response (HttpClient::set_transfer_floor).
void http_post_to_file(boost::asio::io_service& io_service, const std::string& url,
                       const std::string& path, const http_text_handler& handler,
                       const http_params_ptr& parameters, const http_params_ptr& headers,
                       int timeout_seconds);
void http_get_to_file(boost::asio::io_service& io_service, const std::string& url,
                      const std::string& path, const http_text_handler& handler,
                      const http_params_ptr& headers, int timeout_seconds,
                      const TransferFloor& floor = TransferFloor());

// POST or GET whose body is read as JSON (see text_handle_to_json).
void http_post_json(boost::asio::io_service& io_service, const std::string& url,
                    const http_json_handler& handler, const http_params_ptr& headers,
                    const http_params_ptr& parameters, int timeout_seconds);
void http_get_json(boost::asio::io_service& io_service, const std::string& url,
                   const http_json_handler& handler, const http_params_ptr& headers,
                   int timeout_seconds);

// POST or GET whose body is kept in memory and handed over as text.
void http_post_text(boost::asio::io_service& io_service, const std::string& url,
                    const http_text_handler& handler, const http_params_ptr& headers,
                    const http_params_ptr& parameters, int timeout_seconds);
void http_get_text(boost::asio::io_service& io_service, const std::string& url,
                   const http_text_handler& handler, const http_params_ptr& headers,
                   int timeout_seconds);

// The same, waiting: runs the I/O service (from inside a handler too) until the answer
// is there; returns the code and stores the text. 999 when the wait was given up: the
// I/O service failed or stopped.
int http_post_sync(boost::asio::io_service& io_service, const std::string& url, std::string& text,
                   const http_params_ptr& parameters, const http_params_ptr& headers,
                   int timeout_seconds);
int http_get_sync(boost::asio::io_service& io_service, const std::string& url, std::string& text,
                  const http_params_ptr& headers, int timeout_seconds);

// Checks a text result expected to be a JSON reply with "success" and "errorMsg":
// true, with the document put into *document when given, when "success" is true;
// else false with the reason in error.
bool check_json_result(int code, const std::string& text, std::string& error,
                       boost::shared_ptr<Json::Value>* document = nullptr);

} // namespace orvantis
