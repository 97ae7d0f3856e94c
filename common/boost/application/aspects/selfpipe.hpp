#pragma once

namespace boost {
namespace application {
namespace posix {

// One pipe with both ends non-blocking; closed when destroyed.
class selfpipe {
public:
    // Throws boost::system::system_error when the pipe cannot be made.
    selfpipe();
    ~selfpipe();
    selfpipe(const selfpipe &) = delete;
    selfpipe &operator=(const selfpipe &) = delete;

    int read_fd() const { return fds_[0]; }
    int write_fd() const { return fds_[1]; }
    // Writes one zero byte into the write end; a failed write is ignored.
    void poke();

private:
    int fds_[2];
};

} // namespace posix
} // namespace application
} // namespace boost
