#pragma once

#include "boost/application/aspects/status.hpp"

#include <boost/shared_ptr.hpp>

namespace boost {
namespace application {

class context;

// Whether the application has been asked to stop: its status aspect reads stopped, as
// the signal thread sets it. For work that holds the main loop (an update script, a
// wait nested in a handler) and must end early when a stop comes. Safe on any thread:
// the status is atomic. Copies share the status.
class stop_query {
public:
    // Never asked to stop (there is no status to read).
    stop_query() = default;
    // Reads the status aspect of cxt, found once here; none when it holds none.
    explicit stop_query(context& cxt);

    bool requested() const { return status_ && status_->state() == status::stopped; }

private:
    boost::shared_ptr<const status> status_;
};

} // namespace application
} // namespace boost
