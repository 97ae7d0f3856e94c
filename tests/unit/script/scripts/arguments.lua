-- Wrong argument counts, wrong objects and released objects: each a script error that
-- pcall catches, with the binding's message as it stands. Only the standard argument
-- errors of the Lua library carry the position of the call before their text.
local files = filemgr.new()
local config = fileconfig.new(test.ini)
local cipher = crypto.new(true, "0123456789abcdef")
local request = velmorahttp.new()

local function released(kind)
    local object = kind.new()
    kind.__gc(object)
    kind.__gc(object) -- a second release does nothing
    return object
end

local exist = "invalid FileMgr's exist() call,params count is NOT match!"
local unzip = "invalid FileMgr's unzip() call,params count is NOT match!"
local cases = {
    {function() files:exist() end, exist},
    {function() files:exist("a", "b") end, exist},
    {function() files:unzip() end, unzip},
    {function() config:getString() end, "FileConfigure getString failed,key argument was missing!"},
    {function() config:getString2() end, "FileConfigure getString2 failed,key argument was missing!"},
    {function() config:getInt() end, "FileConfigure getInt failed,key argument was missing!"},
    {function() config:setString("k") end, "FileConfigure setString failed,key argument was missing!"},
    {function() config:setInt("k") end, "FileConfigure setInt failed,key argument was missing!"},
    {function() cipher:encrypt() end, "Crypto encrypt failed,params count is NOT match!"},
    {function() cipher:decrypt() end, "Crypto decrypt failed,params count is NOT match!"},
    {function() request:addParameter("a") end, "HttpRequest addParameter failed,parameters not matched!"},
    {function() request:addParameter("a", "b", "c") end,
     "HttpRequest addParameter failed,parameters not matched!"},
    {function() request:addHeader("a") end, "HttpRequest addHeader failed,parameters not matched!"},
    {function() request:setTimeout() end, "HttpRequest setTimeout failed,parameters not matched!"},
    {function() request:setTimeout(1, 2) end, "HttpRequest setTimeout failed,parameters not matched!"},
    {function() request:get() end, "HttpRequest get failed,parameters not matched!"},
    {function() request:get("a", "b") end, "HttpRequest get failed,parameters not matched!"},
    {function() request:post() end, "HttpRequest post failed,parameters not matched!"},
    {function() request:setTimeout(0) end, "HttpRequest setTimeout failed,parameter out of range!"},
    {function() request:setTimeout(-3) end, "HttpRequest setTimeout failed,parameter out of range!"},
    {function() request:setTimeout(0.9) end, "HttpRequest setTimeout failed,parameter out of range!"},
    {function() request:get({}) end, "HttpRequest get failed,bad url parameters!"},
    {function() request:post(true) end, "HttpRequest post failed,bad url parameters!"},
    -- without the daemon's I/O service nothing can be sent
    {function() request:get("http://127.0.0.1:1/") end, "HttpRequest get failed,no I/O service!"},
    -- a dot in place of the colon: the standard argument error names the metatable
    {function() filemgr.base() end, "bad argument #1 to 'base' (file_mgr_meta expected, got no value)"},
    {function() fileconfig.getString("k", "d") end,
     "bad argument #1 to 'getString' (normal_configure_meta expected, got string)"},
    {function() crypto.encrypt(files, "x") end,
     "bad argument #1 to 'encrypt' (crypto_meta expected, got userdata)"},
    {function() velmorahttp.get("http://127.0.0.1:1/") end,
     "bad argument #1 to 'get' (http_request_meta expected, got string)"},
    -- a value that is no text where a text is taken (a method call numbers after self)
    {function() config:getString({}) end, "bad argument #1 to 'getString' (string expected, got table)"},
    {function() files:exist(nil) end, "bad argument #1 to 'exist' (string expected, got nil)"},
    {function() request:addHeader("a", {}) end,
     "bad argument #2 to 'addHeader' (string expected, got table)"},
    -- an object whose __gc has run
    {function() released(filemgr):base() end, "file_mgr_meta object already released!"},
    {function() released(fileconfig):getString("k") end, "normal_configure_meta object already released!"},
    {function() released(crypto):encrypt("x") end, "crypto_meta object already released!"},
    {function() released(velmorahttp):setTimeout(1) end, "http_request_meta object already released!"},
}
local function matches(message, expected)
    if expected:find("^bad argument") then
        return message:match("^[^:]+:%d+: (.*)$") == expected
    end
    return message == expected
end
for i, case in ipairs(cases) do
    local ok, message = pcall(case[1])
    assert(not ok, "case " .. i .. " raised no error")
    assert(matches(message, case[2]), "case " .. i .. ": " .. tostring(message))
end
