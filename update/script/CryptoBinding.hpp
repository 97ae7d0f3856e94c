#pragma once

struct lua_State;

namespace orvantis {
namespace update {

// The metatable name of cipher objects.
extern const char* const CRYPTO_META;

// Registers the metatable "crypto_meta" as the global "crypto": new([encrypt [, pass
// [, salt [, iterations]]]]) and the methods encrypt and decrypt over a ScriptCipher.
// Raises a Lua error when memory runs out.
void register_crypto_binding(lua_State* L);

} // namespace update
} // namespace orvantis
