#include "boost/application/server.hpp"

#include "boost/application/aspects/run_mode.hpp"
#include "boost/application/running_aspects.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boost {
namespace application {

namespace {

// The daemon runs as root: files it creates, and programs it starts, must not be
// writable by everyone.
const mode_t DAEMON_UMASK = 022;

boost::system::error_code last_error()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

// Forks; the parent ends at once without running any destructor or exit handler.
bool fork_and_leave_parent(boost::system::error_code &error)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = last_error();
        return false;
    }
    if (pid > 0)
        ::_exit(0);
    return true;
}

void redirect_standard_streams(boost::system::error_code &error)
{
    ::close(0);
    ::close(1);
    ::close(2);
    if (::open("/dev/null", O_RDWR) != 0) {
        error = last_error();
        return;
    }
    if (::dup(0) < 0 || ::dup(0) < 0)
        error = last_error();
}

} // namespace

server::~server()
{
    mark_stopped(context_);
}

int server::mode()
{
    static const int id = run_mode::new_run_mode();
    return id;
}

void server::start(const application_impl::run_function &main, signal_binder &signals,
                   boost::system::error_code &error)
{
    insert_running_aspects(context_, mode());
    impl_ = boost::make_shared<server_application_impl_<char>>(main, context_);
    if (do_detach(error))
        impl_->pid(static_cast<int>(::getpid()));
    // Also when detaching failed: the application then runs in this process, and
    // without the thread the caught signals could never stop it.
    signals.start();
}

bool server::do_detach(boost::system::error_code &error)
{
    if (!fork_and_leave_parent(error))
        return false;
    if (::setsid() < 0) {
        error = last_error();
        return false;
    }
    if (!fork_and_leave_parent(error))
        return false;
    ::umask(DAEMON_UMASK);
    if (::chdir("/") != 0) {
        // Not fatal: the daemon finds its files beside its executable.
    }
    redirect_standard_streams(error);
    return true;
}

} // namespace application
} // namespace boost
