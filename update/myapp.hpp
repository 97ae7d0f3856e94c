#pragma once

namespace boost {
namespace application {
class context;
}
} // namespace boost

namespace orvantis {
namespace update {

// The application object: sets the logger up, creates and starts the Update and
// runs the main loop, one handler at a time, until the status aspect says stopped.
class myapp {
public:
    // cxt holds the status aspect that the run mode registers.
    explicit myapp(boost::application::context &cxt) : debug_(false), context_(cxt) {}

    // Echo the log on standard output.
    void set_debug(bool debug) { debug_ = debug; }

    // The run function: logger, Update, main loop; always returns 0.
    int operator()();
    // Called when another instance holds the lock: prints "Already running.", returns false.
    bool on_already_running();

private:
    // Creates and starts the Update, runs the main loop, and destroys the Update.
    void run_update();
    // Runs handlers until the status says stopped (the termination request ends the wait
    // for the next one), then stops the Update and releases the single-instance lock.
    void run_loop();
    void report_failed_start();

    bool debug_;
    boost::application::context &context_;
};

} // namespace update
} // namespace orvantis
