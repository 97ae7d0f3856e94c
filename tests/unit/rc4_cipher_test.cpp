// Expected cipher bytes were computed with the Python reference of the wire format:
//   cd tests/e2e && python3 -c 'import wire; print(wire.crypt(KEY, DATA).hex())'
// and, for comparison, wire.rc4(KEY, DATA) (textbook RC4).
#include "WireTestUtil.hpp"
#include "exchange/CommandCipher.hpp"
#include "exchange/Rc4Cipher.hpp"

#include <gtest/gtest.h>

using wire_test::hex;

namespace {

// Takes data by value, so the caller's string stays as it was and the ciphered copy comes back. A
// new cipher for each call keeps one case's key from reaching the next. The key goes in with its
// size, so zero bytes inside it are not taken for its end.
std::string crypt(const std::string& key, std::string data)
{
    orvantis::Rc4Cipher cipher;
    cipher.init(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EXPECT_TRUE(cipher.crypt(reinterpret_cast<unsigned char*>(&data[0]), data.size()));
    return data;
}

} // namespace

TEST(Rc4Cipher, KnownVectors)
{
    struct Case {
        const char* name;
        std::string key;
        std::string data;
        const char* expected;
    };
    // Holds the bytes 0 to 255 in order. The counter is an int because an unsigned char would wrap
    // from 255 to 0 and the loop would never end.
    std::string long_key;
    for (int n = 0; n < 256; ++n)
        long_key += static_cast<char>(n);
    // Strings with zero bytes are built with an explicit length: std::string("a\0", 2) has two
    // bytes, where the literal alone would give the one-byte key "a" and so the answer of the case
    // before it.
    const Case cases[] = {
        {"no equal indices: same as RC4", "Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"a self-swap zeroes an entry", "Key", std::string(32, '\0'),
         "eb9f7781b734ca72a7194a2867b642950d5d4c26524b7b9e7a8215ec54ab503e"},
        {"a zero byte of the key is a key byte", std::string("a\0b", 3), "Plaintext",
         "6624a977f7101e208a"},
        {"one-byte key", "a", "Plaintext", "40d0f9772cade0335a"},
        {"trailing zero byte counts", std::string("a\0", 2), "Plaintext", "d89787db65b6ea6ba8"},
        {"256-byte key", long_key, std::string(16, '\0'), "5e2eb7b20d86864f73d39dd95c5a1525"},
        {"bytes after the 256th do not count", long_key + std::string(44, '\1'),
         std::string(16, '\0'), "5e2eb7b20d86864f73d39dd95c5a1525"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(crypt(c.key, c.data)), c.expected) << c.name;
}

TEST(Rc4Cipher, DiffersFromTextbookRc4WhereASwapMeetsItself)
{
    // Zero input XORed with the keystream is the keystream itself, so a difference in one
    // keystream byte shows at the same index of the output.
    const std::string out = crypt("Key", std::string(32, '\0'));
    EXPECT_EQ(static_cast<unsigned char>(out[21]), 0x4B);
    // Textbook RC4 gives 0x17 at byte 21 and the same bytes elsewhere.
    EXPECT_EQ(hex(out.substr(0, 21)), "eb9f7781b734ca72a7194a2867b642950d5d4c2652");
}

TEST(Rc4Cipher, ReKeyedForEveryBufferAndItsOwnInverse)
{
    // Two equal buffers give equal output only if the keystream starts afresh at each call; one
    // that ran on would cipher the second buffer differently. The check against the plain text
    // rules out a cipher that changes nothing, and the third call turns the first buffer back.
    const std::string key = "some throwaway key";
    orvantis::Rc4Cipher cipher;
    cipher.init(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::string first = "The same body";
    std::string second = first;
    cipher.crypt(reinterpret_cast<unsigned char*>(&first[0]), first.size());
    cipher.crypt(reinterpret_cast<unsigned char*>(&second[0]), second.size());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, "The same body");
    cipher.crypt(reinterpret_cast<unsigned char*>(&first[0]), first.size());
    EXPECT_EQ(first, "The same body");

    // With a key set, an empty buffer succeeds even with a null pointer.
    EXPECT_TRUE(cipher.crypt(nullptr, 0));
}

TEST(Rc4Cipher, ANewKeyOrAWipeIsNeverServedTheKeptSchedule)
{
    const std::string first_key = "Key";
    const std::string second_key = "a";
    orvantis::Rc4Cipher cipher;
    // Captures the one cipher by reference, unlike crypt above, so whatever it keeps from one call
    // is still there at the next.
    auto crypt_with = [&cipher](std::string data) {
        EXPECT_TRUE(cipher.crypt(reinterpret_cast<unsigned char*>(&data[0]), data.size()));
        return hex(data);
    };
    cipher.init(reinterpret_cast<const unsigned char*>(first_key.data()), first_key.size());
    EXPECT_EQ(crypt_with("Plaintext"), "bbf316e8d940af0ad3");
    cipher.init(reinterpret_cast<const unsigned char*>(second_key.data()), second_key.size());
    EXPECT_EQ(crypt_with("Plaintext"), "40d0f9772cade0335a");
    // No init follows the wipe, yet the answer must still be that of the second key: the key has
    // to outlast a wipe, and what is derived from it must be built again.
    cipher.wipe();
    EXPECT_EQ(crypt_with("Plaintext"), "40d0f9772cade0335a");
}

TEST(Rc4Cipher, NoKeyLeavesTheBufferAndFails)
{
    orvantis::Rc4Cipher cipher;
    unsigned char byte = 0x41;
    EXPECT_FALSE(cipher.has_key());
    EXPECT_FALSE(cipher.crypt(&byte, 1));
    // A key of length zero counts as no key, even though the pointer is valid.
    cipher.init(&byte, 0);
    EXPECT_FALSE(cipher.crypt(&byte, 1));
    EXPECT_EQ(byte, 0x41);
}

TEST(CommandCipher, BodyAndStringUseTheCommandKey)
{
    // The command key is shared by the whole process, so a test sets the key it needs before it
    // ciphers and relies on none left by another.
    orvantis::set_command_key("unit-test-key");
    EXPECT_TRUE(orvantis::has_command_key());
    std::string body = "Plaintext";
    ASSERT_TRUE(
        orvantis::crypt_command_body(reinterpret_cast<unsigned char*>(&body[0]), body.size()));
    EXPECT_EQ(hex(body), "366f95469e97ef0ef6");
    std::string text = "Plaintext";
    ASSERT_TRUE(orvantis::crypt_command_string(text));
    EXPECT_EQ(text, body);
    ASSERT_TRUE(orvantis::crypt_command_string(text));
    EXPECT_EQ(text, "Plaintext");
}

TEST(CommandCipher, ANewKeyReplacesTheOld)
{
    orvantis::set_command_key("first key");
    std::string first = "Plaintext";
    orvantis::crypt_command_string(first);
    orvantis::set_command_key("Key");
    std::string second = "Plaintext";
    orvantis::crypt_command_string(second);
    EXPECT_NE(first, second);
    // The same bytes as the "Key" vector of Rc4Cipher, so the command key goes to the cipher
    // unaltered.
    EXPECT_EQ(hex(second), "bbf316e8d940af0ad3");
}

TEST(CommandCipher, WithoutAKeyNothingIsCipheredAndTheFailureIsLogged)
{
    wire_test::LogCapture log;
    // An empty key unsets the one that an earlier test may have left.
    orvantis::set_command_key("");
    EXPECT_FALSE(orvantis::has_command_key());
    std::string body = "Plaintext";
    EXPECT_FALSE(
        orvantis::crypt_command_body(reinterpret_cast<unsigned char*>(&body[0]), body.size()));
    EXPECT_FALSE(orvantis::crypt_command_string(body));
    EXPECT_EQ(body, "Plaintext");
    // One line from each of the two refused calls; setting the empty key and asking for it add
    // none.
    const std::vector<std::string> expected(
        2, "[ERROR]: Command key is NOT set,so can NOT crypt the command!");
    EXPECT_EQ(log.problems(), expected);
}
