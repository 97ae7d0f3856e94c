#pragma once

#include "http/HttpMessage.hpp"

#include <string>

namespace http {

// An HTTP request: the message and its request target.
class Request : public Message {
public:
    explicit Request(SettingsHook hook = nullptr);

    // The request target exactly as received, its pieces joined.
    const std::string& url() const { return url_; }
    // The parser's method code (HTTP_GET, ...).
    int method() const { return parser_.method; }
    // The method's name ("GET", "POST", ...; "<unknown>" for a code without one).
    std::string method_name() const;

    // The message's clear, the target emptied and the parser started afresh.
    void clear() override;
    // Releases the target's storage, then the headers'.
    void reset_buffers() override;

private:
    static int on_url(http_parser* parser, const char* at, std::size_t length);

    std::string url_;
};

} // namespace http
