#pragma once

#include "boost/application/application_impl.hpp"

namespace boost {
namespace application {

// The application as the daemon mode runs it, with the daemon process's id.
template <class CharType> class server_application_impl_ : public application_impl {
public:
    server_application_impl_(const run_function &main, context &cxt)
        : application_impl(main, cxt), pid_(0)
    {
    }

    int pid() const { return pid_; }
    void pid(int pid) { pid_ = pid; }

private:
    int pid_;
};

} // namespace application
} // namespace boost
