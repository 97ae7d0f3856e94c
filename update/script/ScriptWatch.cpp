#include "script/ScriptWatch.hpp"

#include "script/ScriptBinding.hpp"
#include "script/ScriptState.hpp"

#include <lua.hpp>

namespace orvantis {
namespace update {

namespace {

// The registry key of the watch: the address of this constant.
const char WATCH_KEY = 0;
// Instructions between two looks of the hook: some microseconds of a busy script.
const int WATCH_INSTRUCTIONS = 10000;
const char STOPPING[] = "Update script ended,the daemon is asked to stop";

std::string overtime_text(ScriptWatch::Clock::duration limit)
{
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const std::string shown =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "Update script ended,it ran longer than " + shown;
}

void watch_hook(lua_State* L, lua_Debug*)
{
    const ScriptWatch* const watch = ScriptWatch::of(L);
    const char* const reason = watch ? watch->reason() : nullptr;
    if (!reason)
        return;
    // From here on every instruction of this thread raises the error again.
    lua_sethook(L, watch_hook, LUA_MASKCOUNT, 1);
    raise_script_error(L, reason);
}

// Protected part of attach: argument 1 is the watch.
int install_watch(lua_State* L)
{
    lua_rawsetp(L, LUA_REGISTRYINDEX, &WATCH_KEY);
    lua_sethook(L, watch_hook, LUA_MASKCOUNT, WATCH_INSTRUCTIONS);
    return 0;
}

} // namespace

ScriptWatch::Limits::Limits()
    : time_limit(std::chrono::seconds(300))
{
}

ScriptWatch::ScriptWatch(const Limits& limits)
    : limits_(limits), deadline_(Clock::now() + limits.time_limit),
      overtime_(overtime_text(limits.time_limit))
{
}

bool ScriptWatch::attach(lua_State* L) const
{
    void* const self[] = {const_cast<ScriptWatch*>(this)};
    return call_protected(L, install_watch, self, 1, "Watch update script failed:");
}

const char* ScriptWatch::reason() const
{
    if (limits_.stop_requested && limits_.stop_requested())
        return STOPPING;
    if (Clock::now() >= deadline_)
        return overtime_.c_str();
    return nullptr;
}

const ScriptWatch* ScriptWatch::of(lua_State* L)
{
    lua_rawgetp(L, LUA_REGISTRYINDEX, &WATCH_KEY);
    const ScriptWatch* const watch = static_cast<const ScriptWatch*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return watch;
}

} // namespace update
} // namespace orvantis
