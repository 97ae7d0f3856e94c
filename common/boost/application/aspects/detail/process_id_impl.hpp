#pragma once

namespace boost {
namespace application {
namespace detail {

// One process id, 0 until set.
class process_id_impl {
public:
    virtual ~process_id_impl() {}

    int pid() const { return pid_; }
    void pid(int pid) { pid_ = pid; }

private:
    int pid_ = 0;
};

} // namespace detail
} // namespace application
} // namespace boost
