#pragma once

#include <atomic>
#include <memory>

namespace orvantis {

// Tells whether a child that a start left behind still runs: the start returned while
// the child went on, and a thread of its own reaps it when it ends.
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
