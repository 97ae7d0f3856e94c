#include "util/StringUtil.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace orvantis {

std::string format_text(const char* format, ...)
{
    std::vector<char> buffer(100, '\0');
    for (;;) {
        va_list args;
        va_start(args, format);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        // A negative result is an error of the format itself: a larger buffer would
        // not help, so it ends here instead of growing without end.
        if (needed < 0)
            return std::string();
        if (static_cast<std::size_t>(needed) < buffer.size())
            return std::string(buffer.data());
        buffer.assign(static_cast<std::size_t>(needed) + 1, '\0');
    }
}

std::string to_utf8(const std::string& text) { return text; }

const char* platform_name() { return "Linux64"; }

} // namespace orvantis
