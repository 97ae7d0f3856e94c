/*
 * Looks the status up once, so that requested() needs no context afterwards.
 */
#include "boost/application/stop_query.hpp"

#include "boost/application/context.hpp"

namespace boost {
namespace application {

stop_query::stop_query(context& cxt) : status_(cxt.find<status>()) {}

} // namespace application
} // namespace boost
