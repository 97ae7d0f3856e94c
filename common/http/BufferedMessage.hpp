#pragma once

#include "http/HttpMessage.hpp"

#include <cstddef>
#include <string>

namespace http {

// A request or response (T) whose body is collected by write, in memory here.
template <class T> class BufferedMessage : public T {
public:
    BufferedMessage() : T(&BufferedMessage::set_body_callback) {}

    // The body collected so far.
    const std::string& body() const { return body_; }
    // The body sink: appends the bytes to the body.
    virtual void write(const char* data, std::size_t size) { body_.append(data, size); }
    // False once the sink has lost bytes (a file that could not be opened or written).
    virtual bool sink_good() const { return true; }

    // Empties the body, then T's clear.
    void clear() override
    {
        body_.clear();
        T::clear();
    }
    // Releases the body's storage, then T's.
    void reset_buffers() override
    {
        std::string().swap(body_);
        T::reset_buffers();
    }

private:
    static void set_body_callback(http_parser_settings& settings)
    {
        settings.on_body = &BufferedMessage::on_body;
    }
    static int on_body(http_parser* parser, const char* at, std::size_t length)
    {
        try {
            static_cast<BufferedMessage*>(static_cast<Message*>(parser->data))->write(at, length);
            return 0;
        } catch (...) {
            return -1;
        }
    }

    std::string body_;
};

} // namespace http
