#pragma once

#include <boost/enable_shared_from_this.hpp>

namespace orvantis {

// A shared alive flag: its owner sets it to 0 first thing in its destructor, and every
// pending handler holds it and tests it before it touches the owner.
template <class T> class ParentSignData : public boost::enable_shared_from_this<ParentSignData<T>> {
public:
    explicit ParentSignData(T value) : value_(value) {}

    T value() const { return value_; }
    void set_value(T value) { value_ = value; }

private:
    T value_;
};

} // namespace orvantis
