/*
 * Forwards the termination request to an implementation over a self-pipe, so that one proceed()
 * wakes both the threads in wait() and the loops that watch native_handle().
 */
#pragma once

#include "boost/application/aspects/wait_for_termination_request.hpp"
#include "boost/application/aspects/wait_for_termination_request_impl.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace boost {
namespace application {

// The termination request that the signal manager registers.
class wait_for_termination_request_default_behaviour : public wait_for_termination_request {
public:
    wait_for_termination_request_default_behaviour()
        : impl_(boost::make_shared<wait_for_termination_request_impl>())
    {
    }

    void wait() override { impl_->wait(); }
    void proceed() override { impl_->proceed(); }
    int native_handle() const override { return impl_->native_handle(); }

private:
    // Owns the pipe, so a descriptor from native_handle() must not be used once this is gone.
    boost::shared_ptr<wait_for_termination_request_impl> impl_;
};

} // namespace application
} // namespace boost
