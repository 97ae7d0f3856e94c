#pragma once

#include "boost/application/aspects/termination_handler_default_behaviour.hpp"
#include "boost/application/context.hpp"

#include <boost/make_shared.hpp>

namespace boost {
namespace application {

// Turns an application class into a framework application: registers a
// termination handler that lets the signal manager's stop steps run.
template <class Application> class auto_handler : public Application {
public:
    explicit auto_handler(context &cxt) : Application(cxt)
    {
        // An already present termination handler stays in place.
        cxt.insert<termination_handler>(
            boost::make_shared<termination_handler_default_behaviour>([this]() { return stop(); }));
    }

    // Does nothing and agrees to the stop.
    bool stop() { return true; }
};

} // namespace application
} // namespace boost
