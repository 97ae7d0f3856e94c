#include "myapp.hpp"

#include "Update.hpp"
#include "boost/application/aspects/status.hpp"
#include "boost/application/context.hpp"
#include "log/Logger.hpp"

#include <boost/thread/thread.hpp>

#include <iostream>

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
}

} // namespace update
} // namespace orvantis
