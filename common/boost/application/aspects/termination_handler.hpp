#pragma once

#include "boost/application/handler.hpp"

namespace boost {
namespace application {

// The aspect that carries the application's stop callback: true lets the signal
// manager's own stop steps run.
class termination_handler : public handler<bool> {
public:
    explicit termination_handler(const callback &function) : handler<bool>(function) {}
};

} // namespace application
} // namespace boost
