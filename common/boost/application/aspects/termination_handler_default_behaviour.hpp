#pragma once

#include "boost/application/aspects/termination_handler.hpp"

namespace boost {
namespace application {

// The termination handler that auto_handler registers.
class termination_handler_default_behaviour : public termination_handler {
public:
    explicit termination_handler_default_behaviour(const callback &function)
        : termination_handler(function)
    {
    }
};

} // namespace application
} // namespace boost
