/*
 * Keeps request headers and form parameters as plain lists searched from the front, and encodes
 * text for use in forms. Lookup and replacement act on the first pair of a name, so the order of
 * insertion decides between repeated names.
 */
#include "http/HttpParam.hpp"

#include "http/HttpUrl.hpp"

#include <algorithm>
#include <cstring>

namespace orvantis {

namespace {

http_param_list::const_iterator find_pair(const http_param_list& list, const std::string& name)
{
    return std::find_if(list.begin(), list.end(),
                        [&name](const http_param_pair& pair) { return pair.name == name; });
}

bool stays_unencoded(unsigned char byte)
{
    // The byte is unsigned, so values of 0x80 and above fall outside these ranges and get encoded.
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

} // namespace

bool find_http_param(const http_param_list& list, const std::string& name, std::string& value)
{
    const http_param_list::const_iterator pair = find_pair(list, name);
    if (pair == list.end())
        return false;
    value = pair->value;
    return true;
}

bool has_http_param(const http_param_list& list, const std::string& name)
{
    return find_pair(list, name) != list.end();
}

void add_http_param(http_param_list& list, const std::string& name, const std::string& value)
{
    list.push_back(http_param_pair{name, value});
}

void set_http_param(http_param_list& list, const std::string& name, const std::string& value)
{
    for (http_param_pair& pair : list)
        if (pair.name == name) {
            // Later pairs of the same name keep their old values, since the first hit ends the
            // search.
            pair.value = value;
            return;
        }
    add_http_param(list, name, value);
}

std::string url_encode(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    const std::size_t length = std::strlen(text.c_str());
    std::string encoded;
    // Room for the worst case, in which each byte becomes three characters.
    encoded.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (stays_unencoded(byte)) {
            encoded += static_cast<char>(byte);
        } else if (byte == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            // The high half comes first: "/" is 0x2f and becomes %2f. A literal plus becomes %2b,
            // which keeps it apart from an encoded blank.
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0f];
        }
    }
    return encoded;
}

std::string url_host(const std::string& url)
{
    return http::Url(url).host();
}

} // namespace orvantis
