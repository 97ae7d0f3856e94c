#pragma once

#include "http/HttpParam.hpp"

#include <string>

namespace orvantis {

class LogLimiter;

// Appends the name=value pairs of a query string or form body to params, in order.
// Pieces are split at "&" (empty ones skipped) and then at "="; a piece that does not
// give exactly two parts is ignored. Name and value are percent-decoded ("+" stays).
void parse_query_string(const std::string& text, http_param_list& params);
// Whether the texts are of one length and equal with every character upper-cased.
bool equals_ignoring_case(const std::string& left, const std::string& right);
// The value of the first pair whose name equals name ignoring case; false when none.
bool find_param_nocase(const http_param_list& params, const std::string& name, std::string& value);
// Decodes "%" and the two characters after it into one byte (16 times the first
// character's hex value plus the second's, a non-hex character counting as -1, modulo
// 256); a "%" with fewer than two characters after it stays as it is.
std::string percent_decode(const std::string& text);
// The decimal text as an int; the default (logged, through lines when given) when it is
// not one.
int my_lexical_cast(const std::string& text, int default_value, LogLimiter* lines = nullptr);

} // namespace orvantis
