/*
 * Gives Lua scripts HTTP requests through the global "velmorahttp". Registration leaves the I/O
 * service's pointer in the state's registry; a script makes a request, fills it, and get or post
 * fetches that pointer and waits for the answer before returning. Checks that may raise a Lua
 * error come first in the methods, and the C++ work that builds strings follows inside
 * reply_to_script. Sending does not change a request, so it can be sent again with the same
 * settings.
 */
#include "script/HttpRequestBinding.hpp"

#include "script/ScriptBinding.hpp"
#include "script/ScriptHttpRequest.hpp"

namespace orvantis {
namespace update {

const char* const HTTP_REQUEST_META = "http_request_meta";

namespace {

// The key of the state's I/O service in its registry.
const char IO_SERVICE_KEY = 0;

// The I/O service on which the requests of L run, or null.
boost::asio::io_service* script_io_service(lua_State* L)
{
    // The key is the address of IO_SERVICE_KEY, not its value, so it can't clash with a string
    // key. A missing entry and a stored null pointer both come back as null.
    lua_rawgetp(L, LUA_REGISTRYINDEX, &IO_SERVICE_KEY);
    void* const io_service = lua_touserdata(L, -1);
    // Popping is harmless to the pointer: a light userdata is a bare address that Lua does not
    // own.
    lua_pop(L, 1);
    return static_cast<boost::asio::io_service*>(io_service);
}

// The request of argument 1, once the count of arguments is exactly count.
ScriptHttpRequest* check_request(lua_State* L, int count, const char* message)
{
    // The count includes the request itself, so a call such as request:get(url) has 2 and
    // request:addHeader(name, value) has 3.
    return check_method<ScriptHttpRequest>(L, HTTP_REQUEST_META, lua_gettop(L) == count, message);
}

// addParameter and addHeader: appends (name, value) to the request's list.
int request_add_pair(lua_State* L,
                     void (ScriptHttpRequest::*add)(const std::string&, const std::string&),
                     const char* message)
{
    ScriptHttpRequest* request = check_request(L, 3, message);
    // Both texts are checked before anything is appended, so a bad value leaves the list as it
    // was.
    const ScriptText name = check_text(L, 2);
    const ScriptText value = check_text(L, 3);
    return reply_to_script(L, [&](ScriptReply&) { (request->*add)(name.str(), value.str()); });
}

int request_add_parameter(lua_State* L)
{
    return request_add_pair(L, &ScriptHttpRequest::add_parameter,
                            "HttpRequest addParameter failed,parameters not matched!");
}

int request_add_header(lua_State* L)
{
    return request_add_pair(L, &ScriptHttpRequest::add_header,
                            "HttpRequest addHeader failed,parameters not matched!");
}

int request_set_timeout(lua_State* L)
{
    ScriptHttpRequest* request =
        check_request(L, 2, "HttpRequest setTimeout failed,parameters not matched!");
    // The number is cut to an int before the range test: 2.9 sets 2 seconds, while 0.5 and NaN
    // both become 0 and are refused. A huge number is held to INT_MAX and accepted. After a
    // refusal the earlier time-out still stands.
    require_arguments(L, request->set_timeout(clamp_to_int(luaL_checknumber(L, 2))),
                      "HttpRequest setTimeout failed,parameter out of range!");
    return 0;
}

// get and post: (true, body) for a 200, else (false, the failure's text).
int request_send(lua_State* L,
                 bool (ScriptHttpRequest::*send)(boost::asio::io_service&, const std::string&,
                                                 std::string&) const,
                 const char* count_message, const char* url_message, const char* service_message)
{
    const ScriptHttpRequest* request = check_request(L, 2, count_message);
    // Numbers pass as well, since lua_isstring accepts them. Testing here raises the method's own
    // message in place of Lua's standard argument error.
    require_arguments(L, lua_isstring(L, 2) != 0, url_message);
    const ScriptText url = text_or_empty(L, 2);
    // Looked up at each send, so a request can be made and filled in a state that has no service;
    // only get and post need one.
    boost::asio::io_service* const io_service = script_io_service(L);
    require_arguments(L, io_service != nullptr, service_message);
    // The string lives inside the lambda, out of reach of the errors raised above. The order of
    // the two add calls is the order of the script's results: first the boolean, then the text.
    return reply_to_script(L, [&](ScriptReply& reply) {
        std::string text;
        reply.add_boolean((request->*send)(*io_service, url.str(), text));
        reply.add_text(text);
    });
}

int request_get(lua_State* L)
{
    return request_send(
        L, &ScriptHttpRequest::get, "HttpRequest get failed,parameters not matched!",
        "HttpRequest get failed,bad url parameters!", "HttpRequest get failed,no I/O service!");
}

int request_post(lua_State* L)
{
    return request_send(
        L, &ScriptHttpRequest::post, "HttpRequest post failed,parameters not matched!",
        "HttpRequest post failed,bad url parameters!", "HttpRequest post failed,no I/O service!");
}

// After an explicit call from a script, the request's other methods raise the "already released"
// error.
int request_gc(lua_State* L)
{
    return release_object<ScriptHttpRequest>(L, HTTP_REQUEST_META);
}

int request_new(lua_State* L)
{
    return new_object<ScriptHttpRequest>(L, HTTP_REQUEST_META,
                                         [] { return new ScriptHttpRequest; });
}

const luaL_Reg HTTP_REQUEST_FUNCTIONS[] = {{"addParameter", request_add_parameter},
                                           {"addHeader", request_add_header},
                                           {"setTimeout", request_set_timeout},
                                           {"post", request_post},
                                           {"get", request_get},
                                           {"__gc", request_gc},
                                           {"new", request_new},
                                           {nullptr, nullptr}};

} // namespace

void register_http_request_binding(lua_State* L, boost::asio::io_service* io_service)
{
    // Stored under a fixed key, so registering again in the same state also switches the service
    // for requests that already exist. A null pointer is accepted here and shows up only when
    // something is sent.
    lua_pushlightuserdata(L, io_service);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &IO_SERVICE_KEY);
    register_object_kind(L, HTTP_REQUEST_META, HTTP_REQUEST_FUNCTIONS, "velmorahttp");
}

} // namespace update
} // namespace orvantis
