/*
 * Gives Lua scripts cipher objects that each wrap a ScriptCipher. crypto_new reads the settings
 * from the stack and builds the object; encrypt and decrypt share crypto_run, which differs only
 * in the member function it calls. The metatable name ties these together, since each method uses
 * it to check its first argument.
 */
#include "script/CryptoBinding.hpp"

#include "script/ScriptBinding.hpp"
#include "script/ScriptCipher.hpp"

namespace orvantis {
namespace update {

const char* const CRYPTO_META = "crypto_meta";

namespace {

// c:encrypt(data) and c:decrypt(data): data is a text or number, anything else empty.
int crypto_run(lua_State* L, void (ScriptCipher::*run)(const std::string&, std::string&),
               const char* message)
{
    // The object itself is argument 1, so a call with data has at least two.
    ScriptCipher* cipher = check_method<ScriptCipher>(L, CRYPTO_META, lua_gettop(L) >= 2, message);
    const ScriptText data = text_or_empty(L, 2);
    return reply_to_script(L, [&](ScriptReply& reply) {
        std::string output;
        (cipher->*run)(data.str(), output);
        reply.add_text(output);
    });
}

int crypto_encrypt(lua_State* L)
{
    return crypto_run(L, &ScriptCipher::encrypt,
                      "Crypto encrypt failed,params count is NOT match!");
}

int crypto_decrypt(lua_State* L)
{
    return crypto_run(L, &ScriptCipher::decrypt,
                      "Crypto decrypt failed,params count is NOT match!");
}

int crypto_gc(lua_State* L)
{
    return release_object<ScriptCipher>(L, CRYPTO_META);
}

int crypto_new(lua_State* L)
{
    const int count = lua_gettop(L);
    // Lua's truth applies: only false and nil give false, while 0 and "" give true. No argument at
    // all gives true.
    const bool encrypt = count == 0 || lua_toboolean(L, 1);
    const ScriptText pass = count >= 2 ? text_or_empty(L, 2) : ScriptText();
    const ScriptText salt = count >= 3 ? text_or_empty(L, 3) : ScriptText();
    // A given count must be a number or text that reads as one; anything else raises a Lua error
    // before a cipher is created. When left out, 0 is passed on.
    const int iterations = count >= 4 ? clamp_to_int(luaL_checknumber(L, 4)) : 0;
    return new_object<ScriptCipher>(L, CRYPTO_META, [&] {
        return new ScriptCipher(encrypt, pass.str(), salt.str(), iterations);
    });
}

// "__gc" is the name Lua looks up when it collects an object, which is how the ScriptCipher gets
// released.
const luaL_Reg CRYPTO_FUNCTIONS[] = {{"encrypt", crypto_encrypt},
                                     {"decrypt", crypto_decrypt},
                                     {"__gc", crypto_gc},
                                     {"new", crypto_new},
                                     {nullptr, nullptr}};

} // namespace

void register_crypto_binding(lua_State* L)
{
    register_object_kind(L, CRYPTO_META, CRYPTO_FUNCTIONS, "crypto");
}

} // namespace update
} // namespace orvantis
