#pragma once

#include <boost/system/error_code.hpp>

namespace boost {
namespace application {

// The error of a start as root that still found an entry of another user under the lock's
// name after every attempt to replace it; its value is the system's error number of the
// last attempt, its message says so and gives the system's reason.
boost::system::error_code make_lock_replace_error(int error_number);

} // namespace application
} // namespace boost
