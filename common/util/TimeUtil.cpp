#include "util/TimeUtil.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace orvantis {

namespace {

std::int64_t microseconds_since_epoch()
{
    using namespace boost::posix_time;
    static const ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (microsec_clock::universal_time() - epoch).total_microseconds();
}

} // namespace

std::int64_t unix_time_seconds() { return microseconds_since_epoch() / 1000000; }

std::int64_t unix_time_milliseconds() { return microseconds_since_epoch() / 1000; }

} // namespace orvantis
