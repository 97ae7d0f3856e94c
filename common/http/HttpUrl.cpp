/*
 * Keeps its own copy of the URL text and has http-parser record each component as an offset and
 * length into it, from which field cuts the component on request.
 */
#include "http/HttpUrl.hpp"

#include <limits>

namespace http {

Url::Url(const char* data, std::size_t size) : text_(data, size)
{
    split();
}

Url::Url(const std::string& text) : text_(text)
{
    split();
}

void Url::split()
{
    // Marks every component absent first, so the early return below leaves a well-defined, empty
    // result.
    http_parser_url_init(&parts_);
    if (text_.size() > std::numeric_limits<decltype(parts_.field_data[0].off)>::max())
        return;
    valid_ = http_parser_parse_url(text_.data(), text_.size(), 0, &parts_) == 0;
}

bool Url::has_field(int index) const
{
    return index >= 0 && index < 16 && (parts_.field_set & (1u << index)) != 0;
}

std::string Url::field(int index) const
{
    if (!has_field(index))
        return std::string();
    return text_.substr(parts_.field_data[index].off, parts_.field_data[index].len);
}

} // namespace http
