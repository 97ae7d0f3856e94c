#pragma once

#include <string>

namespace orvantis {

// printf-style formatting into a string.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace orvantis
