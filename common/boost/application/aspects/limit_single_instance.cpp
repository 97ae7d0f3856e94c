/*
 * Wraps the error-code overload, which derived classes implement, in one that throws.
 */
#include "boost/application/aspects/limit_single_instance.hpp"

#include <boost/system/system_error.hpp>

namespace boost {
namespace application {

bool limit_single_instance::lock()
{
    boost::system::error_code error;
    const bool another = lock(error);
    if (error)
        throw boost::system::system_error(
            error, "in file '../../common/boost/application/aspects/limit_single_instance', "
                   "line 293: lock() failed");
    // True is an ordinary answer, not an exception: the caller has to check it.
    return another;
}

} // namespace application
} // namespace boost
