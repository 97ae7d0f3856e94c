#pragma once

#include "http/HttpHeader.hpp"

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace http {

// One HTTP message parsed incrementally by http-parser: the headers, the two completion
// flags and the parser state. Subclasses add the request target or keep the body.
//
// feed stops after the headers and after the message, so it may consume fewer bytes
// than given: callers feed the rest until everything is consumed and test is_complete
// after every call. A call never runs past the end of a message, so a caller that acts
// on the first completion and stops feeding sees every message complete.
//
// A message keeps at most HEADER_LINE_LIMIT header lines; the next one fails the parse
// with HPE_HEADER_OVERFLOW, as a head beyond the parser's own limit does. Trailers (the
// header lines after a chunked body) are read and dropped.
class Message {
public:
    // Fills further callbacks of the table before the parser is initialised.
    typedef void (*SettingsHook)(http_parser_settings& settings);
    // The most header lines a message keeps.
    static constexpr std::size_t HEADER_LINE_LIMIT = 100;

    virtual ~Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // Runs the parser over size bytes and returns how many it consumed; a size of 0
    // tells it that the stream ended. Throws http::Error for malformed input and for a
    // header line beyond HEADER_LINE_LIMIT.
    std::size_t feed(const char* data, std::size_t size);

    bool is_complete() const { return complete_; }
    bool is_headers_complete() const { return headers_complete_; }
    std::uint16_t http_major() const { return parser_.http_major; }
    std::uint16_t http_minor() const { return parser_.http_minor; }
    // http-parser's keep-alive rule over this message.
    bool should_keep_alive() const;
    // The first stored header of that name (any case) exists and its value is not empty.
    bool has_header(const std::string& name) const;
    // The value of the first stored header of that name (any case), else "".
    std::string get_header(const std::string& name) const;
    // The parser's flag bits (F_CHUNKED, ...).
    int parser_flags() const { return parser_.flags; }
    bool is_upgrade() const { return parser_.upgrade != 0; }
    // The stored header lines, in order.
    const header_list& headers() const { return headers_; }

    // Makes the object ready for another message: flags false, stored values emptied.
    virtual void clear();
    // Releases the storage of the stored headers.
    virtual void reset_buffers();
    // Called when the parser reports the end of the message.
    virtual void on_complete() {}

protected:
    // Sets the message's callbacks, then the hook's, then initialises the parser.
    Message(http_parser_type type, SettingsHook hook);

    // Zeroes and initialises the parser, its user data pointing at this message.
    void init_parser(http_parser_type type);

    http_parser_settings settings_;
    http_parser parser_;

private:
    static Message& of(http_parser* parser) { return *static_cast<Message*>(parser->data); }
    static int on_message_begin(http_parser* parser);
    static int on_header_field(http_parser* parser, const char* at, std::size_t length);
    static int on_header_value(http_parser* parser, const char* at, std::size_t length);
    static int on_headers_complete(http_parser* parser);
    static int on_message_complete(http_parser* parser);

    // Stores the pending line when its value is not empty and empties it; throws when
    // it would be a line beyond HEADER_LINE_LIMIT.
    void finish_pending_header();
    // Puts the pending line into the first emptied line of its name, else at the end.
    void store_pending_header();

    std::string pending_name_;
    std::string pending_value_;
    // A value piece arrived since the last name piece (also for an empty value).
    bool value_arrived_ = false;
    header_list headers_;
    // The emptied lines that clear left, by folded name: their positions in headers_,
    // the first one last, so that storing a line is a lookup and not a search.
    std::unordered_map<std::string, std::vector<std::size_t> > emptied_;
    // The lines stored since construction or the last clear.
    std::size_t stored_lines_ = 0;
    // A line beyond HEADER_LINE_LIMIT came; the parse has failed.
    bool too_many_lines_ = false;
    bool complete_ = false;
    bool headers_complete_ = false;
};

} // namespace http
