#pragma once

#include <boost/function.hpp>

#include <chrono>
#include <string>

struct lua_State;

namespace orvantis {
namespace update {

// Ends an update script that has run too long, or whose daemon is asked to stop, since
// a script holds the daemon's loop while it runs: a count hook on the script's state
// then raises a script error, and again at every instruction after it, so that no
// pcall keeps the script going; the script's HTTP waits give up too (see reason).
class ScriptWatch {
public:
    typedef std::chrono::steady_clock Clock;

    // How long a script may run, and what ends it early.
    struct Limits {
        // 300 seconds, and nothing that ends the script early.
        Limits();
        // The longest run, counted from the watch's construction.
        Clock::duration time_limit;
        // True once the script must end at once; may be empty.
        boost::function<bool()> stop_requested;
    };

    // Starts the clock.
    explicit ScriptWatch(const Limits& limits);
    ScriptWatch(const ScriptWatch&) = delete;
    ScriptWatch& operator=(const ScriptWatch&) = delete;

    // Watches the scripts run in L from now on; the watch must outlive L. False (logged)
    // when memory ran out.
    bool attach(lua_State* L) const;
    // Why the script must end now, or null while it may go on.
    const char* reason() const;
    // The watch attached to L, or null.
    static const ScriptWatch* of(lua_State* L);

private:
    Limits limits_;
    Clock::time_point deadline_;
    // The reason once the time is up.
    std::string overtime_;
};

} // namespace update
} // namespace orvantis
