/*
 * Turns query strings and form bodies into name and value pairs, and looks up and converts the
 * values. The text is cut at "&", then at "=", and only then percent-decoded, so an encoded
 * separator stays part of its name or value. The lookup and the integer conversion work on the
 * decoded text.
 */
#include "http/QueryString.hpp"

#include "log/LogLimiter.hpp"
#include "log/Logger.hpp"

#include <boost/lexical_cast.hpp>

#include <cctype>
#include <cstddef>

namespace orvantis {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void parse_pair(const std::string& piece, http_param_list& params)
{
    const std::size_t equals = piece.find('=');
    // "a" and "a=b=c" are dropped, while "a=" passes with an empty value.
    if (equals == std::string::npos || piece.find('=', equals + 1) != std::string::npos)
        return; // not exactly two parts
    add_http_param(params, percent_decode(piece.substr(0, equals)),
                   percent_decode(piece.substr(equals + 1)));
}

} // namespace

std::string percent_decode(const std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            // "%41" gives 16 * 4 + 1 = 65, "A"; "%4G" gives 64 - 1 = 63, "?".
            const int value = 16 * hex_value(text[i + 1]) + hex_value(text[i + 2]);
            decoded += static_cast<char>(static_cast<unsigned char>(value & 0xFF));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void parse_query_string(const std::string& text, http_param_list& params)
{
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('&', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            parse_pair(text.substr(begin, end - begin), params);
        // When no "&" is left, end is the text's size, so begin becomes size + 1 and the loop
        // ends.
        begin = end + 1;
    }
}

bool equals_ignoring_case(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return false;
    // The casts matter: toupper is undefined for a negative char other than EOF.
    for (std::size_t i = 0; i < left.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(left[i])) !=
            std::toupper(static_cast<unsigned char>(right[i])))
            return false;
    return true;
}

bool find_param_nocase(const http_param_list& params, const std::string& name, std::string& value)
{
    for (const http_param_pair& pair : params) {
        if (equals_ignoring_case(pair.name, name)) {
            // Written only on a match, so the caller's value survives a failed lookup.
            value = pair.value;
            return true;
        }
    }
    return false;
}

int my_lexical_cast(const std::string& text, int default_value, LogLimiter* lines)
{
    try {
        // The whole text must be a number within int's range: "12 " and "99999999999" both give
        // the default.
        return boost::lexical_cast<int>(text);
    } catch (const boost::bad_lexical_cast&) {
        const char line[] = "my_lexical_cast failed,but can not cache it!";
        if (lines)
            lines->log(LOG_ERROR, line);
        else
            log_error(line);
        return default_value;
    }
}

} // namespace orvantis
