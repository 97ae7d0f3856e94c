#pragma once

#include <string>

namespace orvantis {

// printf-style formatting into a string; a format the formatter refuses gives "".
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text in UTF-8; the system's texts are UTF-8 already, so it is returned unchanged.
std::string to_utf8(const std::string& text);
// The name of the platform the program is built for: "Linux64".
const char* platform_name();

} // namespace orvantis
