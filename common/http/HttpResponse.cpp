/*
 * Sets up the parser for responses, at construction and after each clear.
 */
#include "http/HttpResponse.hpp"

namespace http {

Response::Response(SettingsHook hook) : Message(HTTP_RESPONSE, hook) {}

void Response::clear()
{
    Message::clear();
    init_parser(HTTP_RESPONSE);
}

} // namespace http
