#pragma once

// A walk of the program rule that finds what a test says: after steps steps, each target
// whose program and sockets find() accepts is found, holding the first of its sockets;
// confirm() says what confirmed() says of a target's program.
#include "sender/ProcessWalk.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class DecidingWalk : public orvantis::update::ProcessWalk {
public:
    typedef std::function<bool(const std::string& program, const std::vector<ino_t>& sockets,
                               std::string& reason)>
        Find;
    typedef std::function<bool(const std::string& program, std::string& reason)> Confirm;

    DecidingWalk(std::vector<Target> targets, int steps, const Find& find,
                 const Confirm& confirmed = Confirm())
        : targets_(std::move(targets)), steps_(steps), find_(find), confirmed_(confirmed)
    {
    }
    // A factory of such walks, for ProgramRule::Settings::walk.
    static std::function<std::unique_ptr<ProcessWalk>(std::vector<Target>)>
    factory(int steps, const Find& find, const Confirm& confirmed = Confirm())
    {
        return [steps, find, confirmed](std::vector<Target> targets) {
            return std::unique_ptr<ProcessWalk>(
                new DecidingWalk(std::move(targets), steps, find, confirmed));
        };
    }

    bool walk_until(Clock::time_point) override
    {
        if (--steps_ > 0)
            return false;
        for (Target& target : targets_) {
            target.found = !target.sockets.empty() &&
                           find_(target.program, target.sockets, target.reason);
            if (target.found)
                target.socket = target.sockets.front();
        }
        return true;
    }
    const std::vector<Target>& targets() const override { return targets_; }
    bool confirm(std::size_t index, std::string& reason) override
    {
        return !confirmed_ || confirmed_(targets_[index].program, reason);
    }

private:
    std::vector<Target> targets_;
    int steps_;
    Find find_;
    Confirm confirmed_;
};

} // namespace test_support
