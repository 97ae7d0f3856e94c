#pragma once

#include "http/HttpHeader.hpp"

#include <boost/asio/buffer.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace http {

// A reply of a small HTTP server: status, header lines and content, written by one
// gathered write of to_buffers.
struct http_reply {
    // The HTTP status code (601 for the error page).
    int status = 0;
    // Written in this order.
    header_list headers;
    // The body, sent unchanged.
    std::string content;

    // Status line, header lines, blank line and content; the buffers point into this
    // reply and into constant texts, so the reply must outlive the write.
    std::vector<boost::asio::const_buffer> to_buffers() const;

    // The stock page of the status, as text/html.
    static http_reply stock_reply(int status);
    // Status 200 with the page that sends the browser on to url after a message.
    static http_reply redirect_reply(const std::string& message, const std::string& url);
    // Status 200 with the JSON text, wrapped as callback(json); when a callback is given.
    static http_reply jsonp_reply(const std::string& json, const std::string& callback);
    // Status 601 with the error page showing the message.
    static http_reply error_reply(const std::string& message);
};

// The status line of the code with its CR LF; the 500 line for a code without one.
boost::asio::const_buffer status_to_buffer(int status);
// The stock page of the code; the 500 page for a code without one, "" for 200.
std::string stock_body(int status);
// Writes the first line, the header lines and the blank line, each ended by CR LF.
std::ostream& write_header_block(std::ostream& out, const std::string& first_line,
                                 const header_list& headers);

} // namespace http
