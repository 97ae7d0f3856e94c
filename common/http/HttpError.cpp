/*
 * Looks the text up in http-parser's static table, so nothing is allocated.
 */
#include "http/HttpError.hpp"

#include <http_parser.h>

namespace http {

const char* Error::what() const noexcept
{
    return http_errno_description(static_cast<http_errno>(code_));
}

} // namespace http
