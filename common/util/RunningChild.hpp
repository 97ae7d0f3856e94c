#pragma once

#include <atomic>
#include <memory>

namespace orvantis {

// Tells whether the child of a start still runs: marked at the fork, and cleared by
// whoever follows the child once it has been reaped and its output drained (also after
// the start's completion, when the start left the child running).
class RunningChild {
public:
    typedef std::shared_ptr<std::atomic<bool>> Flag;

    // True from mark until the child has ended.
    bool running() const { return flag_ && flag_->load(); }
    // Marks a child as still running; whoever reaps it clears the flag returned.
    Flag mark()
    {
        flag_ = std::make_shared<std::atomic<bool>>(true);
        return flag_;
    }
    // Forgets the child.
    void clear() { flag_.reset(); }

private:
    Flag flag_;
};

} // namespace orvantis
