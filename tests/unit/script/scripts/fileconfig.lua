-- fileconfig over the working directory's config.ini (the runner made it).
local config = fileconfig.new()
assert(config:getString("System.items") == "1,2,3")
assert(config:getString("System.none") == "" and config:getString("System.none", "d") == "d")
assert(config:getString("System.none", nil) == "")
assert(config:getString2("System.name") == "padded", config:getString2("System.name"))
assert(config:getString("System.name") == "padded # note")
assert(config:getInt("Update.port") == 9139)
assert(config:getInt("System.none") == 0)
assert(config:getInt("System.none", 7.9) == 7 and config:getInt("System.none", -7.9) == -7)
assert(config:getInt("System.none", 1e30) == 2147483647)

-- set in memory, held to the int range, written only by save
config:setString("Script.text", "value")
config:setString("Script.number", 12)
config:setInt("Script.big", 1e20)
config:setInt("Script.small", -1e20)
config:setInt("Script.cut", -3.7)
assert(config:getInt("Script.big") == 2147483647 and config:getInt("Script.cut") == -3)
assert(fileconfig.new():getString("Script.text") == "")

local copy = test.folder .. "/copy.ini"
config:save(copy)
local read = fileconfig.new(copy)
assert(read:getString("Script.text") == "value" and read:getString("Script.number") == "12")
assert(read:getInt("Script.small") == -2147483648 and read:getInt("Script.cut") == -3)
assert(read:getString("System.items") == "1,2,3")

config:save()
assert(fileconfig.new():getString("Script.text") == "value")

-- a file that cannot be written is a script error that pcall catches
local missing = test.folder .. "/missing/x.ini"
local ok, message = pcall(config.save, config, missing)
assert(not ok and message == "FileConfigure save failed:" .. missing, message)
