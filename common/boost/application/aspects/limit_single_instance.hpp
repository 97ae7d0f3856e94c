#pragma once

#include "boost/application/handler.hpp"

#include <boost/system/error_code.hpp>

namespace boost {
namespace application {

// The machine-wide single-instance lock. Its callback answers whether the start may
// go on although another instance holds the lock.
class limit_single_instance : public handler<bool> {
public:
    explicit limit_single_instance(const callback &function) : handler<bool>(function) {}
    virtual ~limit_single_instance() {}

    // Takes the lock; true when another instance holds it. Sets error (and returns true)
    // only when a start as root could not replace an object of another user.
    virtual bool lock(boost::system::error_code &error) = 0;
    // The same; a set error code is thrown as boost::system::system_error.
    virtual bool lock();
    // True after a lock found the lock taken.
    virtual bool is_another_instance_running() = 0;
    // Gives the lock up; only a lock this process took is ever removed.
    virtual void release(bool force) = 0;
};

} // namespace application
} // namespace boost
