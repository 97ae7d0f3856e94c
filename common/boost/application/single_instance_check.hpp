#pragma once

#include "boost/application/context.hpp"

#include <boost/system/error_code.hpp>

namespace boost {
namespace application {

// Takes the context's single-instance lock, when it has one. True when the start
// must end: another instance holds the lock and the lock's callback does not let
// the start go on, or error was set.
bool check_single_instance(context &cxt, boost::system::error_code &error);

} // namespace application
} // namespace boost
