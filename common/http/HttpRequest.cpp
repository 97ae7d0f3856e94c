/*
 * Adds the request target to Message: the parser's URL pieces are appended to url_, so a URL split
 * over several feed calls ends up whole, and clear empties it before the next request.
 */
#include "http/HttpRequest.hpp"

namespace http {

Request::Request(SettingsHook hook) : Message(HTTP_REQUEST, hook)
{
    // Set after the base constructor has run the hook, so it replaces an on_url that the hook put
    // there.
    settings_.on_url = &Request::on_url;
}

std::string Request::method_name() const
{
    return http_method_str(static_cast<http_method>(parser_.method));
}

void Request::clear()
{
    Message::clear();
    url_.clear();
    init_parser(HTTP_REQUEST);
}

void Request::reset_buffers()
{
    std::string().swap(url_);
    Message::reset_buffers();
}

int Request::on_url(http_parser* parser, const char* at, std::size_t length)
{
    try {
        // data holds a Message pointer as void*, so the cast back must go through Message first.
        static_cast<Request*>(static_cast<Message*>(parser->data))->url_.append(at, length);
        return 0;
    } catch (...) {
        // An exception must not pass through the C parser; a non-zero result makes it stop with an
        // error instead.
        return -1;
    }
}

} // namespace http
