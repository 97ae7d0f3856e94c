/*
 * Wraps a default_path_impl made together with the aspect and held by shared pointer, so that
 * copies of a path use the same object.
 */
#pragma once

#include "boost/application/aspects/detail/default_path_impl.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace boost {
namespace application {

// The path aspect.
class path {
public:
    path() : impl_(boost::make_shared<default_path_impl>()) {}

    const boost::shared_ptr<default_path_impl> &impl() const { return impl_; }

private:
    boost::shared_ptr<default_path_impl> impl_;
};

} // namespace application
} // namespace boost
