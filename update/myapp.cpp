#include "myapp.hpp"

#include "Update.hpp"
#include "boost/application/aspects/limit_single_instance.hpp"
#include "boost/application/aspects/status.hpp"
#include "boost/application/aspects/wait_for_termination_request.hpp"
#include "boost/application/context.hpp"
#include "log/Logger.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/thread/thread.hpp>

#include <iostream>
#include <memory>

#include <fcntl.h>

namespace orvantis {
namespace update {

namespace {

// The status aspect, found once under the context's lock.
boost::shared_ptr<boost::application::status> find_status(boost::application::context& cxt)
{
    boost::application::context::lock_type guard(cxt);
    cxt.check_lock(guard);
    return cxt.find<boost::application::status>();
}

// The termination request's descriptor, watched on io_service: once the signal thread has
// requested termination, the handler that ends the wait lets the loop see the stop at once,
// on the loop's own thread. Null when there is no request to watch.
std::unique_ptr<boost::asio::posix::stream_descriptor>
watch_termination_request(boost::application::context& cxt, boost::asio::io_service& io_service)
{
    const boost::shared_ptr<boost::application::wait_for_termination_request> request =
        cxt.find<boost::application::wait_for_termination_request>();
    if (!request)
        return nullptr;
    // A descriptor of its own, closed with the watch; the request keeps its pipe.
    const int watched = ::fcntl(request->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (watched < 0) {
        log_error("Watch the termination request failed, a stop waits for the next handler.");
        return nullptr;
    }
    std::unique_ptr<boost::asio::posix::stream_descriptor> watch(
        new boost::asio::posix::stream_descriptor(io_service, watched));
    watch->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [](const boost::system::error_code&) {});
    return watch;
}

// Gives the single-instance lock up: a later start may take it, and load the items file.
void release_lock(boost::application::context& cxt)
{
    if (const boost::shared_ptr<boost::application::limit_single_instance> lock =
            cxt.find<boost::application::limit_single_instance>())
        lock->release(true);
}

} // namespace

int myapp::operator()()
{
    setup_logger("Update", debug_);
    log_info("Start...");
    run_update();
    return 0;
}

bool myapp::on_already_running()
{
    std::cout << "Already running." << std::endl;
    return false;
}

void myapp::run_update()
{
    global_update.reset(new Update);
    if (global_update->start())
        run_loop();
    else
        report_failed_start();
    // The Update goes now, while the logger still exists: the logger's closing counts
    // come after everything the Update logs on its way out.
    global_update.reset();
}

void myapp::report_failed_start()
{
    std::cout << "Auto update start failed!" << std::endl;
    // Also in the log: a detached daemon's standard output is /dev/null.
    log_error("Auto update start failed!");
}

void myapp::run_loop()
{
    const boost::shared_ptr<boost::application::status> status = find_status(context_);
    const std::unique_ptr<boost::asio::posix::stream_descriptor> watch =
        watch_termination_request(context_, global_update->io_service());
    boost::system::error_code error;
    for (;;) {
        // Without a status nothing could ever stop the loop.
        const int state = status ? status->state() : boost::application::status::stopped;
        if (state == boost::application::status::stopped)
            break;
        if (state == boost::application::status::paused) {
            boost::this_thread::sleep(boost::posix_time::seconds(1));
            continue;
        }
        if (!global_update)
            break;
        if (global_update->stopped()) {
            log_error("io_service is stopped!");
            break;
        }
        global_update->run_one(error);
        if (error) {
            log_error("Service poll_one failed, errro code:", error.value(),
                      ",info:", error.message());
            break;
        }
    }

    log_info("stoped!");
    if (global_update)
        global_update->stop();
    // Only now, when the last write of the items file has ended.
    release_lock(context_);
}

} // namespace update
} // namespace orvantis
