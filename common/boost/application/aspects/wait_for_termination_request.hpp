#pragma once

namespace boost {
namespace application {

// The termination request: a stop that other threads can wait for.
class wait_for_termination_request {
public:
    wait_for_termination_request() {}
    virtual ~wait_for_termination_request() {}
    wait_for_termination_request(const wait_for_termination_request &) = delete;
    wait_for_termination_request &operator=(const wait_for_termination_request &) = delete;

    // Blocks until a termination was requested.
    virtual void wait() = 0;
    // Requests termination: wakes every waiter.
    virtual void proceed() = 0;
    // A descriptor that turns readable once termination was requested, and stays so, for
    // a loop that waits for it beside its other work; never read from nor closed.
    virtual int native_handle() const = 0;
};

} // namespace application
} // namespace boost
