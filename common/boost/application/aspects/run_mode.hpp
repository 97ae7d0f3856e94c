#pragma once

namespace boost {
namespace application {

// The id of the run mode that runs the application.
class run_mode {
public:
    explicit run_mode(int mode) : mode_(mode) {}

    int mode() const { return mode_; }
    // A new id from the process-wide counter: 0 first, then 1, ...
    static int new_run_mode();

private:
    int mode_;
};

} // namespace application
} // namespace boost
