-- The update context reads the records that the runner gave getUpdateContext.
local context = getUpdateContext()
assert(context:dir() == "/opt/prog", context:dir())
assert(context:temp() == "/opt/prog/temp")
assert(context:level() == 6)
assert(context:sid() == 1040)
assert(context:osid() == 3)
assert(context:taskid() == 7)
assert(context:version() == 4294967295, context:version())
assert(context:oldversion() == -2)
assert(context:executable() == "/opt/prog/run")

local other = getUpdateContext()
assert(other ~= context and other:executable() == context:executable())

local ok, message = pcall(context.dir)
assert(not ok and message:find("update_context_meta expected", 1, true), message)
ok, message = pcall(bareContext)
assert(not ok and message == "lsp_get_update_context get failed,info or item is NULL.", message)
