#pragma once

#include <boost/asio/io_service.hpp>

struct lua_State;

namespace orvantis {
namespace update {

// The metatable name of HTTP request objects.
extern const char* const HTTP_REQUEST_META;

// Registers the metatable "http_request_meta" as the global "velmorahttp": new, and the
// methods addParameter, addHeader, setTimeout, post and get over a ScriptHttpRequest on
// io_service, which must outlive the state; with none, get and post raise a script error.
// Raises a Lua error when memory runs out.
void register_http_request_binding(lua_State* L, boost::asio::io_service* io_service);

} // namespace update
} // namespace orvantis
