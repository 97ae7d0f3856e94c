#pragma once

#include "boost/application/aspects/limit_single_instance.hpp"
#include "boost/application/aspects/limit_single_instance_impl.hpp"

#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

namespace boost {
namespace application {

// The lock as a POSIX shared-memory object named "/" plus the upper-case text of
// the instance identifier, created exclusively.
class limit_single_instance_default_behaviour : public limit_single_instance {
public:
    limit_single_instance_default_behaviour(const boost::uuids::uuid &instance_id,
                                            const callback &function);

    using limit_single_instance::lock;
    bool lock(boost::system::error_code &error) override;
    bool is_another_instance_running() override;
    void release(bool force) override;

    // The object's name without the leading "/": the identifier in upper case.
    static std::string lock_name(const boost::uuids::uuid &instance_id);

private:
    boost::shared_ptr<limit_single_instance_impl_<char>> impl_;
    boost::uuids::uuid instance_id_;
};

} // namespace application
} // namespace boost
