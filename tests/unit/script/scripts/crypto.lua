-- The cipher object: sizes, determinism, round trips, modes, keys and a known answer.
local pass = "0123456789abcdef"

local function hex(bytes)
    return (bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function failure(f, ...)
    local ok, message = pcall(f, ...)
    assert(not ok, "no error")
    return message
end

local encryptor = crypto.new(true, pass)
local decryptor = crypto.new(false, pass)

-- n bytes give 16 * (n // 16 + 1) bytes
for _, case in ipairs({{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}}) do
    local size = #encryptor:encrypt(string.rep("a", case[1]))
    assert(size == case[2], case[1] .. " bytes gave " .. size)
end

-- every call is a message of its own, and deciphers back
for _, plain in ipairs({"", "x", string.rep("b", 16), "zero\0bytes\0inside", 12345}) do
    local cipher = encryptor:encrypt(plain)
    assert(encryptor:encrypt(plain) == cipher, "not deterministic")
    assert(decryptor:decrypt(cipher) == tostring(plain), "round trip of " .. tostring(plain))
end
assert(encryptor:encrypt(42) == encryptor:encrypt("42"))
assert(encryptor:encrypt({}) == encryptor:encrypt(""), "a table counts as empty")

-- the mode is fixed at creation: nil and false decipher, every other value enciphers
assert(failure(decryptor.encrypt, decryptor, "x") == "encrypt mode failed.")
assert(failure(encryptor.decrypt, encryptor, encryptor:encrypt("x")) == "decrypt mode failed.")
assert(crypto.new(nil, pass):decrypt(encryptor:encrypt("m")) == "m")
assert(crypto.new(0, pass):encrypt("m") == encryptor:encrypt("m"))
assert(crypto.new():encrypt("m") == crypto.new(true):encrypt("m"))

-- cipher texts that cannot be deciphered
for _, bad in ipairs({"", string.rep("c", 15), string.rep("c", 16), string.rep("c", 40)}) do
    assert(failure(decryptor.decrypt, decryptor, bad) == "decrypt final failed.", #bad)
end
assert(failure(crypto.new(false, "fedcba9876543210").decrypt, crypto.new(false, "fedcba9876543210"),
               encryptor:encrypt("secret")) == "decrypt final failed.")

-- the pass phrase: 16 bytes, or the configured one when absent or empty
for _, bad in ipairs({"12345", string.rep("p", 15), string.rep("p", 17)}) do
    assert(failure(crypto.new, true, bad) == "Bad password length!", #bad)
end
for _, default in ipairs({crypto.new(), crypto.new(true), crypto.new(true, ""), crypto.new(true, nil),
                          crypto.new(true, "", "")}) do
    assert(default:encrypt(test.plain) == test.default_cipher, "configured pass phrase")
end

-- the salt: its first 8 bytes; fewer is an error
local salted = crypto.new(true, pass, "abcdefgh"):encrypt("z")
assert(crypto.new(true, pass, "abcdefghXYZ"):encrypt("z") == salted)
assert(crypto.new(true, pass, "abcdefgX"):encrypt("z") ~= salted)
assert(failure(crypto.new, true, pass, "short") == "gen key failed.")

-- the round count: 0 or less means 10, a fraction is cut
local tenfold = crypto.new(true, pass, "abcdefgh", 10):encrypt("z")
for _, count in ipairs({0, -5, -1e20, 10.9}) do
    assert(crypto.new(true, pass, "abcdefgh", count):encrypt("z") == tenfold, count)
end
assert(crypto.new(true, pass, "abcdefgh", 3):encrypt("z") ~= tenfold)
assert(failure(crypto.new, true, pass, "abcdefgh", "many"):find("number expected", 1, true))

-- known answers: key and IV from Python's hashlib, cipher text from openssl enc -K -iv
assert(hex(crypto.new(true, "Orvantis-Test-16", "Salt8byt", 5):encrypt("known answer text")) ==
       "b896a74682acd05c60a2290afab61a2994bcee71bc1c5da0d24b50c856d6ff47")
assert(hex(crypto.new(true, pass, "saltsalt"):encrypt("x")) == "4cc58c67775c50b485bb23568e57b282")
