/*
 * Drives http-parser over bytes that arrive in pieces and collects the header lines, pausing the
 * parser at the end of the headers and of the message so that feed can return there. The static
 * callbacks find their Message through the parser's data pointer, gather a name and value in the
 * pending strings, and store the line when the next name or the end of the headers shows that it
 * is finished. clear keeps the stored lines with empty values, so a following message with the
 * same names reuses them. Failures inside callbacks become return codes, which feed turns back
 * into exceptions.
 */
#include "http/HttpMessage.hpp"

#include "http/HttpError.hpp"
#include "http/StringCompare.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace http {

namespace {

// Callbacks return non-zero when they fail, so that no exception crosses the parser.
template <class Action> int guarded(Action action)
{
    try {
        action();
        return 0;
    } catch (...) {
        // Negative on purpose: from the headers-complete callback http-parser reads 1 as "no body
        // follows", not as a failure.
        return -1;
    }
}

} // namespace

Message::Message(http_parser_type type, SettingsHook hook)
{
    // http-parser skips null callbacks, so those not set here or by the hook must be zero.
    std::memset(&settings_, 0, sizeof settings_);
    settings_.on_message_begin = &Message::on_message_begin;
    settings_.on_header_field = &Message::on_header_field;
    settings_.on_header_value = &Message::on_header_value;
    settings_.on_headers_complete = &Message::on_headers_complete;
    settings_.on_message_complete = &Message::on_message_complete;
    // Runs after the defaults, so the hook can add callbacks or replace these.
    if (hook)
        hook(settings_);
    init_parser(type);
}

void Message::init_parser(http_parser_type type)
{
    std::memset(&parser_, 0, sizeof parser_);
    http_parser_init(&parser_, type);
    parser_.data = this;
}

// May take fewer bytes than offered, since it stops after the headers and after the message; the
// caller passes the rest in another call. Size 0 tells http-parser that the stream ended, and such
// a call never throws here. For the 27 bytes of "HTTP/1.1 204 No Content" and two line ends, the
// first execute stops at 26 and the one-byte execute below completes the message, giving 27.
std::size_t Message::feed(const char* data, std::size_t size)
{
    const std::size_t used = http_parser_execute(&parser_, &settings_, data, size);
    const http_errno error = HTTP_PARSER_ERRNO(&parser_);
    // The parser itself reports just a failed callback; the flag restores the actual cause.
    if (too_many_lines_ && size > 0)
        throw Error(HPE_HEADER_OVERFLOW);
    // Must come before the early return: a parser left paused would consume nothing in the next
    // call.
    if (error == HPE_PAUSED)
        http_parser_pause(&parser_, 0);
    if (used >= size)
        return used;
    if (error != HPE_PAUSED)
        throw Error(error);
    // The bytes after a complete message belong to whatever follows; leaving them to
    // the next call keeps this message complete for the caller.
    if (complete_)
        return used;
    // The pause after the headers leaves their last line feed unread; that byte decides
    // how the body is delimited and completes a message without a body.
    return used + http_parser_execute(&parser_, &settings_, data + used, 1);
}

bool Message::should_keep_alive() const
{
    return http_should_keep_alive(&parser_) != 0;
}

// An empty value counts as absent, because clear leaves old names behind with empty values.
bool Message::has_header(const std::string& name) const
{
    for (const header& line : headers_)
        if (equals_nocase(line, name))
            return !line.second.empty();
    return false;
}

std::string Message::get_header(const std::string& name) const
{
    for (const header& line : headers_)
        if (equals_nocase(line, name))
            return line.second;
    return std::string();
}

void Message::clear()
{
    complete_ = false;
    headers_complete_ = false;
    emptied_.clear();
    // Walks backwards so that the lowest index ends up last in each list, where
    // store_pending_header takes it. With "Set-Cookie" at 2 and 5 the list is {5, 2}; a single new
    // cookie fills 2, and a lookup, which stops at the first match, finds it.
    for (std::size_t n = headers_.size(); n-- > 0;) {
        headers_[n].second.clear();
        emptied_[fold_nocase(headers_[n].first)].push_back(n);
    }
    stored_lines_ = 0;
    too_many_lines_ = false;
}

// Swapping with temporaries gives the memory back, unlike clear. Both go together because emptied_
// holds indexes into headers_.
void Message::reset_buffers()
{
    header_list().swap(headers_);
    decltype(emptied_)().swap(emptied_);
}

void Message::finish_pending_header()
{
    if (!pending_value_.empty()) {
        // Counts this message's lines rather than headers_.size(), which includes lines left from
        // earlier messages. Lines with an empty value are neither stored nor counted.
        if (stored_lines_ == HEADER_LINE_LIMIT) {
            too_many_lines_ = true;
            throw std::length_error("too many header lines");
        }
        store_pending_header();
        ++stored_lines_;
    }
    // Needed even after storing, since a moved-from string has no guaranteed content.
    pending_name_.clear();
    pending_value_.clear();
    value_arrived_ = false;
}

void Message::store_pending_header()
{
    if (!emptied_.empty()) {
        const auto slots = emptied_.find(fold_nocase(pending_name_));
        if (slots != emptied_.end()) {
            // The emptied line keeps its own spelling of the name.
            headers_[slots->second.back()].second.swap(pending_value_);
            slots->second.pop_back();
            if (slots->second.empty())
                emptied_.erase(slots);
            return;
        }
    }
    headers_.emplace_back(std::move(pending_name_), std::move(pending_value_));
}

int Message::on_message_begin(http_parser* parser)
{
    Message& message = of(parser);
    message.complete_ = false;
    message.headers_complete_ = false;
    return 0;
}

int Message::on_header_field(http_parser* parser, const char* at, std::size_t length)
{
    Message& message = of(parser);
    if (message.headers_complete_)
        return 0; // a trailer, dropped
    return guarded([&] {
        // A name can arrive in pieces, "Loca" then "tion". Only a piece that follows a value
        // starts a new line, so the previous one is stored first.
        if (message.value_arrived_)
            message.finish_pending_header();
        message.pending_name_.append(at, length);
    });
}

int Message::on_header_value(http_parser* parser, const char* at, std::size_t length)
{
    Message& message = of(parser);
    if (message.headers_complete_)
        return 0; // a trailer, dropped
    return guarded([&] {
        message.pending_value_.append(at, length);
        message.value_arrived_ = true;
    });
}

int Message::on_headers_complete(http_parser* parser)
{
    Message& message = of(parser);
    // The last line has no following name to trigger its storing, so it is stored here.
    const int result = guarded([&] { message.finish_pending_header(); });
    message.headers_complete_ = true;
    http_parser_pause(parser, 1);
    return result;
}

int Message::on_message_complete(http_parser* parser)
{
    Message& message = of(parser);
    // Set before on_complete runs, so that the hook already sees a complete message.
    message.complete_ = true;
    http_parser_pause(parser, 1);
    return guarded([&] { message.on_complete(); });
}

} // namespace http
