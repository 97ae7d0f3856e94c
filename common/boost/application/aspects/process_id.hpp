#pragma once

#include "boost/application/aspects/detail/process_id_impl.hpp"

namespace boost {
namespace application {

// The process id aspect of a running application.
class process_id : public detail::process_id_impl {};

} // namespace application
} // namespace boost
