-- Every global of a script state: the standard libraries, the four object kinds (each
-- its own registry metatable, indexing itself), cjson and bit opened as require would,
-- getUpdateContext, and the update context's metatable, which is no global.
local registry = debug.getregistry()

for _, name in ipairs({"coroutine", "table", "io", "os", "string", "bit32", "math", "debug",
                       "package"}) do
    assert(type(_G[name]) == "table", "standard library " .. name)
end

local kinds = {
    {"filemgr", "file_mgr_meta",
     {"base", "web", "proxy", "bridge", "whoisFile", "startFile", "exist", "unzip"}},
    {"fileconfig", "normal_configure_meta",
     {"getString", "getString2", "setString", "getInt", "setInt", "save"}},
    {"crypto", "crypto_meta", {"encrypt", "decrypt"}},
    {"velmorahttp", "http_request_meta",
     {"addParameter", "addHeader", "setTimeout", "post", "get"}},
}
for _, kind in ipairs(kinds) do
    local global, meta, methods = kind[1], kind[2], kind[3]
    local table_ = _G[global]
    assert(type(table_) == "table", global)
    assert(registry[meta] == table_, global .. " is the registry's " .. meta)
    assert(table_.__index == table_, global .. ".__index")
    for _, method in ipairs(methods) do
        assert(type(table_[method]) == "function", global .. "." .. method)
    end
    assert(type(table_.__gc) == "function" and type(table_.new) == "function", global)
end
assert(getmetatable(filemgr.new()) == filemgr)
assert(getmetatable(velmorahttp.new()) == velmorahttp)

assert(type(getUpdateContext) == "function")
local context_meta = registry["update_context_meta"]
assert(type(context_meta) == "table" and type(context_meta.__index) == "table")
assert(context_meta.__index ~= context_meta and context_meta.__gc == nil)
assert(getmetatable(getUpdateContext()) == context_meta)
assert(_G.update_context_meta == nil)

assert(cjson.encode({a = 1}) == '{"a":1}')
assert(cjson.decode('{"list":[1,2,3]}').list[3] == 3)
assert(bit.band(0xF0, 0x3C) == 0x30)
assert(bit.tohex(255) == "000000ff")
assert(require("cjson") == cjson and package.loaded.cjson == cjson)
assert(require("bit") == bit and package.loaded.bit == bit)
