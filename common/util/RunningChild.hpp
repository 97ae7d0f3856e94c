#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <memory>

namespace orvantis {

class ChildProcess;

// Tells whether the child of a start still runs: marked at the fork, and cleared by
// whoever follows the child once it has been reaped and its output drained (also after
// the start's completion, when the start left the child running). While it runs, the
// object that follows it can be reached, to end it.
class RunningChild {
public:
    // What the marker and the follower share.
    struct State {
        // True until the child has ended.
        std::atomic<bool> running{true};
        // The follower, set once the child runs.
        boost::weak_ptr<ChildProcess> follower;
    };
    typedef std::shared_ptr<State> Flag;

    // True from mark until the child has ended.
    bool running() const { return flag_ && flag_->running.load(); }
    // The object that follows the child while it runs, else null.
    boost::shared_ptr<ChildProcess> follower() const
    {
        return running() ? flag_->follower.lock() : boost::shared_ptr<ChildProcess>();
    }
    // Marks a child as still running; whoever reaps it clears the flag returned.
    Flag mark()
    {
        flag_ = std::make_shared<State>();
        return flag_;
    }
    // Forgets the child.
    void clear() { flag_.reset(); }

private:
    Flag flag_;
};

} // namespace orvantis
