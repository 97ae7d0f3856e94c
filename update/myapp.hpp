#pragma once

#include <atomic>

namespace orvantis {
namespace update {

// The application object: sets the logger up, creates and starts the Update and
// runs the main loop, one handler at a time.
class myapp {
public:
    // status: 0 stopped, 1 running, 2 paused; read on every turn of the loop.
    myapp(bool debug, const std::atomic<int>& status) : debug_(debug), status_(status) {}

    // The run function: logger, Update, main loop; always returns 0.
    int operator()();
    // Called when another instance holds the lock: prints "Already running.", returns false.
    bool on_already_running();

private:
    // Creates and starts the Update and runs the main loop.
    void run_update();

    bool debug_;
    const std::atomic<int>& status_;
};

} // namespace update
} // namespace orvantis
