#pragma once

// The C++ half of a script binding. Lua 5.2 is a C library: its errors are long jumps,
// which must never pass a C++ object that has a destructor, and no C++ exception may
// pass its frames. A binding therefore checks its arguments with the Lua API first,
// while it holds only plain values, then does its C++ work through reply_to_script, and
// raises a script error only after every C++ object of the work is gone.

#include <lua.hpp>

#include <string>
#include <vector>

namespace orvantis {
namespace update {

// The values that a binding's C++ work returns to the script, or the message of the
// script error that it raises instead.
class ScriptReply {
public:
    void add_text(const std::string& text);
    void add_boolean(bool value);
    void add_integer(lua_Integer value);
    void add_number(lua_Number value);
    // Replaces the values by a script error with this message.
    void fail(const std::string& message);

    // Runs work(reply), which may throw: an exception's message becomes the error.
    // Then pushes the values, or the error message, in protected mode, so that even a
    // memory error there ends as a Lua error value on the stack. Returns the number of
    // values pushed, or -1 with the error value on top of the stack.
    static int collect(lua_State* L, void (*invoke)(const void* work, ScriptReply& reply),
                       const void* work);

private:
    struct Value {
        int type;
        std::string text;
        lua_Number number;
    };

    static int push_values(lua_State* L);

    std::vector<Value> values_;
    std::string error_;
    bool failed_ = false;
};

template <class Work> void invoke_script_work(const void* work, ScriptReply& reply)
{
    (*static_cast<const Work*>(work))(reply);
}

// Runs work (a callable of ScriptReply&, holding only references or plain values) and
// returns the number of values it gave the script, or raises its script error. Work
// must not call the Lua API: read the arguments before.
template <class Work> int reply_to_script(lua_State* L, const Work& work)
{
    const int results = ScriptReply::collect(L, &invoke_script_work<Work>, &work);
    if (results < 0)
        return lua_error(L);
    return results;
}

} // namespace update
} // namespace orvantis
