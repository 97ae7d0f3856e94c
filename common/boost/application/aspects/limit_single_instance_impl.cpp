#include "boost/application/aspects/limit_single_instance_impl.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boost {
namespace application {

namespace {

namespace ipc = boost::interprocess;

const unsigned LOCK_PERMISSIONS = 0644;

int descriptor_of(const ipc::shared_memory_object& object)
{
    return object.get_mapping_handle().handle;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

template <class CharType>
limit_single_instance_impl_<CharType>::limit_single_instance_impl_() : flag_(false), owner_(false)
{
}

template <class CharType> limit_single_instance_impl_<CharType>::~limit_single_instance_impl_()
{
    release();
}

template <class CharType>
bool limit_single_instance_impl_<CharType>::create(const string_type& name)
{
    name_ = name;
    flag_ = true;
    if (!create_new() && !open_existing())
        return false;
    if (!hold_lock()) {
        object_.reset(); // held by a live process: left as it is
        return false;
    }
    flag_ = false;
    owner_ = true;
    return true;
}

template <class CharType> bool limit_single_instance_impl_<CharType>::create_new()
{
    try {
        object_.reset(new ipc::shared_memory_object(
            ipc::create_only, name_.c_str(), ipc::read_write, ipc::permissions(LOCK_PERMISSIONS)));
        return true;
    } catch (const ipc::interprocess_exception&) {
        return false;
    }
}

template <class CharType> bool limit_single_instance_impl_<CharType>::open_existing()
{
    try {
        object_.reset(new ipc::shared_memory_object(ipc::open_only, name_.c_str(), ipc::read_only));
    } catch (const ipc::interprocess_exception&) {
        return false;
    }
    struct stat info;
    if (::fstat(descriptor_of(*object_), &info) != 0)
        return false;
    if (info.st_uid == ::geteuid())
        return true;
    // Another user's object: held by a live process, it is a daemon running as that user.
    if (!hold_lock()) {
        object_.reset();
        return false;
    }
    // Left behind: replaced, so that it cannot keep the daemon from ever starting. Its
    // lock stays held until the new object exists, so no other start takes it meanwhile.
    const std::unique_ptr<ipc::shared_memory_object> left(std::move(object_));
    return ipc::shared_memory_object::remove(name_.c_str()) && create_new();
}

template <class CharType> bool limit_single_instance_impl_<CharType>::hold_lock()
{
    const int descriptor = descriptor_of(*object_);
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0)
        return false;
    int result;
    do
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

template <class CharType> bool limit_single_instance_impl_<CharType>::names_held_object() const
{
    struct stat held, named;
    if (!object_ || ::fstat(descriptor_of(*object_), &held) != 0)
        return false;
    try {
        const ipc::shared_memory_object current(ipc::open_only, name_.c_str(), ipc::read_only);
        return ::fstat(descriptor_of(current), &named) == 0 && same_file(held, named);
    } catch (const ipc::interprocess_exception&) {
        return false;
    }
}

template <class CharType> void limit_single_instance_impl_<CharType>::release()
{
    // Once removed, the name may belong to a newer instance: it is never removed twice.
    if (owner_ && names_held_object())
        ipc::shared_memory_object::remove(name_.c_str());
    owner_ = false;
    flag_ = false;
}

template class limit_single_instance_impl_<char>;

} // namespace application
} // namespace boost
