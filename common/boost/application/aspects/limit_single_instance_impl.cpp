#include "boost/application/aspects/limit_single_instance_impl.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

namespace boost {
namespace application {

namespace {
const unsigned LOCK_PERMISSIONS = 0644;
}

template <class CharType>
limit_single_instance_impl_<CharType>::limit_single_instance_impl_() : flag_(false), owner_(false)
{
}

template <class CharType> limit_single_instance_impl_<CharType>::~limit_single_instance_impl_()
{
    release();
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::create(const string_type &name)
{
    name_ = name;
    try {
        object_.reset(new boost::interprocess::shared_memory_object(
            boost::interprocess::create_only, name_.c_str(), boost::interprocess::read_write,
            boost::interprocess::permissions(LOCK_PERMISSIONS)));
    } catch (const boost::interprocess::interprocess_exception &) {
        flag_ = true;
        return false;
    }
    flag_ = false;
    owner_ = true;
    return true;
}

template <class CharType> void limit_single_instance_impl_<CharType>::release()
{
    // Only the creator removes: once it has, another instance may own the name.
    if (owner_)
        boost::interprocess::shared_memory_object::remove(name_.c_str());
    owner_ = false;
    flag_ = false;
}

template class limit_single_instance_impl_<char>;

} // namespace application
} // namespace boost
