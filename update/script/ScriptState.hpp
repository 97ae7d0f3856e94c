#pragma once

// The Lua 5.2 states in which update scripts run: one fresh state per run, with every
// standard library, the global tables "filemgr", "fileconfig", "crypto", "cjson", "bit"
// and "velmorahttp", and the metatable of update contexts.

#include <boost/asio/io_service.hpp>

#include <memory>
#include <string>

struct lua_State;

namespace orvantis {
namespace update {

// Closes a script state, which runs the finalizers of the objects still alive.
struct ScriptStateCloser {
    void operator()(lua_State* L) const;
};
typedef std::unique_ptr<lua_State, ScriptStateCloser> ScriptStatePtr;

// A new state with the registrations of register_script_bindings, its HTTP requests on
// io_service (none: they fail); null (logged) when there is no memory for it.
lua_State* create_script_state(boost::asio::io_service* io_service = nullptr);
// The standard libraries (os.exit raising a script error instead of ending the
// daemon), the global tables (HTTP requests on io_service) and the update context's
// metatable, in that order. Raises a Lua error when memory runs out: create_script_state
// calls it in protected mode.
void register_script_bindings(lua_State* L, boost::asio::io_service* io_service);
// Loads the file at path (a text chunk, a "#" first line skipped, or a precompiled
// chunk) and runs it in protected mode: true when it ran to its end; else false with
// an ERROR line giving the path and the reason. L may be null (then false).
bool execute_lua_file_or_buffer(lua_State* L, const std::string& path);
// The same without the ERROR line: "" when the file ran to its end, else the reason.
std::string script_failure(lua_State* L, const std::string& path);
// The ERROR line of a script at path that failed for reason.
void log_script_failure(const std::string& path, const std::string& reason);
// The same in a state of its own, closed afterwards.
bool run_script_file(const std::string& path);

// Calls function with count light userdata arguments in protected mode; false when it
// raised an error, which is logged at ERROR after failure.
bool call_protected(lua_State* L, int (*function)(lua_State*), void* const* arguments, int count,
                    const char* failure);

} // namespace update
} // namespace orvantis
