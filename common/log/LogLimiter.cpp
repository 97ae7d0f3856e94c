#include "log/LogLimiter.hpp"

#include "log/Logger.hpp"

namespace orvantis {

LogLimiter::LogLimiter(int lines, Clock::duration window) : lines_(lines), window_(window) {}

bool LogLimiter::allow(int level, const char* kind)
{
    if (!should_log(level))
        return false;
    Window& window = windows_[kind];
    const Clock::time_point now = Clock::now();
    if (window.written == 0 || now - window.start >= window_) {
        window.start = now;
        window.written = 0;
    }
    if (window.written >= lines_) {
        ++window.left_out;
        return false;
    }
    ++window.written;
    if (window.left_out > 0) {
        get_logger()->log(level, "Left out similar lines:", window.left_out, ",like:", kind);
        window.left_out = 0;
    }
    return true;
}

} // namespace orvantis
