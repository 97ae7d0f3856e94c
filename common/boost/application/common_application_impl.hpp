#pragma once

#include "boost/application/application_impl.hpp"

namespace boost {
namespace application {

// The application as the foreground mode runs it.
template <class CharType> class common_application_impl_ : public application_impl {
public:
    common_application_impl_(const run_function &main, context &cxt) : application_impl(main, cxt)
    {
    }
};

} // namespace application
} // namespace boost
