#pragma once

struct lua_State;

namespace orvantis {
namespace update {

// The metatable name of configuration files.
extern const char* const FILE_CONFIGURE_META;

// Registers the metatable "normal_configure_meta" as the global "fileconfig": new, and
// the methods getString, getString2, setString, getInt, setInt and save over a
// FileConfigure. Raises a Lua error when memory runs out.
void register_file_configure_binding(lua_State* L);

} // namespace update
} // namespace orvantis
