#pragma once

#include "boost/application/context.hpp"

namespace boost {
namespace application {

// Registers, each only when absent and in one locked section, the aspects of a
// running application: run_mode (mode), status (running), process_id and path.
void insert_running_aspects(context &cxt, int mode);
// Marks the status aspect stopped, when there is one.
void mark_stopped(context &cxt);

} // namespace application
} // namespace boost
