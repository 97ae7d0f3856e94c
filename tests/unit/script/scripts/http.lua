-- velmorahttp against the runner's local servers.
local request = velmorahttp.new()
request:addHeader("X-Get", "g")
local ok, text = request:get(test.ok_url)
assert(ok == true and text == "hello body", tostring(text))

local post = velmorahttp.new()
post:addParameter("name", "a b&c")
post:addParameter("n", 5)
post:addHeader("X-Token", "t1")
post:addHeader("X-Other", "two")
post:setTimeout(3)
ok, text = post:post(test.post_url)
assert(ok == true and text == "posted", tostring(text))

-- failures are results, not errors
ok, text = request:get(test.missing_url)
assert(ok == false and text == "no such page", tostring(text))
request:setTimeout(1e20) -- held to the int range
ok, text = request:get(test.refused_url)
assert(ok == false and type(text) == "string" and #text > 0, tostring(text))
ok, text = post:post(test.refused_url)
assert(ok == false and #text > 0)
