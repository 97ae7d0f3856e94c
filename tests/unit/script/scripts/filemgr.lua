-- filemgr in a working directory that holds "webapp", "bin" and "pack.zip".
local files = filemgr.new()
assert(files:base() == ".")
assert(files:base("x.txt") == "./x.txt")
assert(files:web() == test.web, files:web())
assert(files:whoisFile() == "./whois-server-list.xml")
assert(files:startFile() == test.web .. "/bin/orvantis_client.lua")
assert(files:bridge() == "./../../../bridge/dll/.libs/liborvantis_bridge.so.0.0.0")
assert(files:proxy() == "./liborvantis_client.api.l")

assert(files:exist("bin") and not files:exist("nothing"))
assert(files:exist(test.web) and not files:exist(test.web .. "/nothing"))

assert(files:unzip("pack.zip", "out") and files:exist("out/inside/a.txt"))
assert(files:unzip("pack.zip", "") and files:exist("inside/a.txt"))
assert(files:unzip("pack.zip", nil))
assert(files:unzip("missing.zip") == false)
