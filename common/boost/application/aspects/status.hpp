#pragma once

#include <atomic>

namespace boost {
namespace application {

// The state of the running application; written by the signal thread and the run
// modes, read by the main loop on every turn without the context's lock.
class status {
public:
    enum state_type { stopped = 0, running = 1, paused = 2 };

    explicit status(int state) : state_(state) {}

    int state() const { return state_.load(); }
    void state(int state) { state_.store(state); }

private:
    std::atomic<int> state_;
};

} // namespace application
} // namespace boost
