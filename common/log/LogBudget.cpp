#include "log/LogBudget.hpp"

namespace orvantis {

LogBudget::LogBudget(int lines, std::size_t bytes, Clock::duration window)
    : lines_(lines), bytes_(bytes), window_(window)
{
}

bool LogBudget::has_room(Clock::time_point now)
{
    if ((lines_written_ == 0 && bytes_written_ == 0) || now - start_ >= window_) {
        start_ = now;
        lines_written_ = 0;
        bytes_written_ = 0;
    }
    return lines_written_ < lines_ && bytes_written_ < bytes_;
}

} // namespace orvantis
