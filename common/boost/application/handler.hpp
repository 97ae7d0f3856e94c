#pragma once

#include <boost/function.hpp>

namespace boost {
namespace application {

// One callback, possibly empty; the base of the aspects that carry a callback.
template <class Result = bool> class handler {
public:
    typedef boost::function<Result()> callback;

    handler() {}
    explicit handler(const callback &function) : callback_(function) {}
    virtual ~handler() {}

    // True when a callback is set.
    bool is_valid() const { return !callback_.empty(); }
    // Replaces the callback.
    void set_handler(const callback &function) { callback_ = function; }
    const callback &get_handler() const { return callback_; }
    // Calls the callback, which must be set.
    Result invoke() const { return callback_(); }

private:
    callback callback_;
};

} // namespace application
} // namespace boost
