#include "boost/application/aspects/limit_single_instance_default_behaviour.hpp"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace boost {
namespace application {

limit_single_instance_default_behaviour::limit_single_instance_default_behaviour(
    const boost::uuids::uuid &instance_id, const callback &function)
    : limit_single_instance(function),
      impl_(boost::make_shared<limit_single_instance_impl_<char>>()), instance_id_(instance_id)
{
}

bool limit_single_instance_default_behaviour::lock(boost::system::error_code &error)
{
    // Every failure to take the lock counts as another instance running, but for a start as
    // root that could not replace the object of another user: that one sets error.
    return !impl_->create(lock_name(instance_id_), error);
}

bool limit_single_instance_default_behaviour::is_another_instance_running()
{
    return impl_->another_instance_running();
}

void limit_single_instance_default_behaviour::release(bool /*force*/)
{
    // Forced or not, a release removes only an object this process created.
    impl_->release();
}

std::string
limit_single_instance_default_behaviour::lock_name(const boost::uuids::uuid &instance_id)
{
    return boost::algorithm::to_upper_copy(boost::lexical_cast<std::string>(instance_id));
}

} // namespace application
} // namespace boost
