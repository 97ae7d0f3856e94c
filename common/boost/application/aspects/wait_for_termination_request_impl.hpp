#pragma once

#include "boost/application/aspects/selfpipe.hpp"

namespace boost {
namespace application {

// The termination request over a self-pipe.
class wait_for_termination_request_impl {
public:
    // Blocks until the pipe's read end is readable; reads nothing.
    void wait();
    // Writes one zero byte into the pipe; a failed write is ignored.
    void proceed() { pipe_.poke(); }
    // The pipe's read end, readable once a byte was written.
    int native_handle() const { return pipe_.read_fd(); }

private:
    posix::selfpipe pipe_;
};

} // namespace application
} // namespace boost
