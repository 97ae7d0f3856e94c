/*
 * Wraps a system error number in an error category of its own, so that the message names the
 * failed replacement before the system's reason.
 */
#include "boost/application/aspects/lock_replace_error.hpp"

#include <cstring>
#include <string>

namespace boost {
namespace application {

namespace {

class lock_replace_category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "single instance lock"; }
    std::string message(int value) const override
    {
        return "Can not take the lock,the object of another user in /dev/shm could not be "
               "replaced:" +
               std::string(std::strerror(value));
    }
};

} // namespace

boost::system::error_code make_lock_replace_error(int error_number)
{
    // An error code keeps only a pointer to its category, so the object must outlive the call.
    static const lock_replace_category category;
    return boost::system::error_code(error_number, category);
}

} // namespace application
} // namespace boost
