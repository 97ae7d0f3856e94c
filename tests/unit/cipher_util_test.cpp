// The known answers were made outside this code: key and IV with Python's hashlib
// (EVP_BytesToKey: D1 = MD5^10(pass || salt[0:8]), D2 = MD5^10(D1 || pass || salt[0:8]),
// key = D1, IV = D2), and the cipher texts with the openssl tool:
//   printf %s "$PLAIN" | openssl enc -aes-128-cbc -K <key> -iv <iv> | xxd -p
#include "WireTestUtil.hpp"
#include "util/CipherUtil.hpp"

#include <gtest/gtest.h>

#include <boost/archive/iterators/dataflow_exception.hpp>

#include <stdexcept>

using namespace orvantis;
using boost::archive::iterators::dataflow_exception;
using wire_test::hex;
using wire_test::unhex;

namespace {

// Exactly 16 bytes, the only length key derivation accepts. KEY_HEX, IV_HEX and the cipher texts
// below all depend on this phrase and on the salt, so they must be changed together.
const char* const PASS_PHRASE = "unit-test-phrase";
const char* const SALT = "unit-salt!";
const char* const KEY_HEX = "f805f770c4a2223a91df0e175b3df870";
const char* const IV_HEX = "f1a562039d7faae8acd8ff7c1536f591";

// Padding adds at least one byte, so a plain text that fills its block grows by a whole one: the
// 16-byte row gives 32 bytes of cipher text, and the 43-byte sentence gives 48.
const struct {
    const char* plain;
    const char* cipher_hex;
} KNOWN_ANSWERS[] = {
    {"", "233867a0602649662da7cdd4fe11af16"},
    {"0123456789abcdef", "f4526cf02a14aae343fb31f6f480198be3959e3a1153ff55b5b390c05d862212"},
    {"The quick brown fox jumps over the lazy dog",
     "f99e74ec56b9144abbe4fddc480a4fbaeceed1472f24a793703eb792ca229f1b248e73bc93a59fbb50bfc24d"
     "143bd0d8"},
};

// The message of what the call throws, or "" when it returns.
template <class Call> std::string thrown_by(Call call)
{
    // The message is returned as text so that a test can compare it in one line; a call that
    // throws nothing must therefore compare equal to "".
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

// Uses whatever pass phrase and salt were last set through set_cipher_pass_phrase, as encrypted()
// does, so a test can change the key between two calls.
std::string decrypted(const std::string& cipher)
{
    std::string plain;
    decrypt_text(cipher, plain);
    return plain;
}

std::string encrypted(const std::string& plain)
{
    std::string cipher;
    encrypt_text(plain, cipher);
    return cipher;
}

// The pass phrase and salt are state shared by the whole process. Setting them in the constructor
// gives each test the known pair again, even after a test body has replaced them.
class CipherUtilTest : public ::testing::Test {
protected:
    CipherUtilTest() { set_cipher_pass_phrase(PASS_PHRASE, SALT); }
    ~CipherUtilTest() override { set_cipher_pass_phrase("", ""); }
};

} // namespace

TEST_F(CipherUtilTest, KnownAnswers)
{
    EXPECT_EQ(default_pass_phrase(), PASS_PHRASE);
    EXPECT_EQ(default_salt(), SALT);
    EXPECT_EQ(default_key_iterations(), 10);
    // Key and IV are checked on their own first, so a mistake in derivation shows up apart from
    // one in the cipher step.
    CipherKey derived;
    derive_cipher_key(PASS_PHRASE, SALT, 10, derived);
    // The key is 16 raw bytes without a terminator, so the length has to be passed.
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(derived.key), 16)), KEY_HEX);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(derived.iv), 16)), IV_HEX);

    for (const auto& answer : KNOWN_ANSWERS) {
        EXPECT_EQ(hex(encrypted(answer.plain)), answer.cipher_hex) << answer.plain;
        EXPECT_EQ(decrypted(unhex(answer.cipher_hex)), answer.plain) << answer.plain;
        std::string text;
        EXPECT_TRUE(encrypt_base64_text(answer.plain, text));
        EXPECT_EQ(text, base64_encode(unhex(answer.cipher_hex)));
    }
    // Only the first 8 bytes of the salt take part.
    set_cipher_pass_phrase(PASS_PHRASE, "unit-salXY-and-more");
    // "unit-salXY-and-more" shares only "unit-sal" with SALT, so an equal cipher text shows that
    // the rest is ignored.
    EXPECT_EQ(hex(encrypted("")), KNOWN_ANSWERS[0].cipher_hex);
}

TEST_F(CipherUtilTest, RoundTripsThroughBase64)
{
    // The lengths sit on both sides of a block boundary: 15 bytes give 16, 16 and 17 give 32, and
    // 1000 give (62 + 1) * 16 = 1008.
    for (std::size_t length : {0, 1, 15, 16, 17, 1000}) {
        std::string plain;
        // The pattern starts with a zero byte and runs through values above 127, so text handling
        // that stops at a null would fail the comparison.
        for (std::size_t i = 0; i < length; ++i)
            plain += static_cast<char>(i * 37);
        const std::string cipher = encrypted(plain);
        EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16) << length;
        std::string back;
        EXPECT_TRUE(decrypt_base64_text(base64_encode(cipher), back));
        EXPECT_EQ(back, plain) << length;
    }
}

TEST_F(CipherUtilTest, EveryDecryptionFailureIsThrown)
{
    const std::string good = unhex(KNOWN_ANSWERS[2].cipher_hex);
    EXPECT_EQ(thrown_by([&] { decrypted(good.substr(0, 15)); }), "decrypt final failed.");
    EXPECT_EQ(thrown_by([&] { decrypted(""); }), "decrypt final failed.");
    // 40 bytes are two whole blocks and half of a third; the incomplete block is noticed only in
    // the final step.
    EXPECT_EQ(thrown_by([&] { decrypted(good.substr(0, 40)); }), "decrypt final failed.");

    // This phrase also has 16 bytes, so derivation succeeds and the wrong key is noticed only by
    // the padding of the last block. Roughly one wrong key in 256 yields valid padding by chance,
    // so a different phrase here might not throw.
    set_cipher_pass_phrase("another-phrase16", SALT);
    EXPECT_EQ(thrown_by([&] { decrypted(good); }), "decrypt final failed.");

    std::string plain;
    EXPECT_THROW(decrypt_base64_text("not base64!", plain), dataflow_exception);
    // "Zm9v" is valid base64 for the three bytes "foo", so decoding passes and the failure comes
    // from the cipher.
    EXPECT_EQ(thrown_by([&] { decrypt_base64_text("Zm9v", plain); }), "decrypt final failed.");
}

TEST_F(CipherUtilTest, PassPhraseAndSaltOfAWrongLengthAreRefused)
{
    const struct {
        const char* pass_phrase;
        const char* salt;
        int iterations;
    } refused[] = {
        {"", SALT, 10},          {"fifteen-bytes!!", SALT, 10}, {"seventeen-bytes!!", SALT, 10},
        {PASS_PHRASE, "", 10},   {PASS_PHRASE, "7-bytes", 10},  {PASS_PHRASE, SALT, 0},
        {PASS_PHRASE, SALT, -1},
    };
    CipherKey derived;
    for (const auto& c : refused) {
        EXPECT_EQ(
            thrown_by([&] { derive_cipher_key(c.pass_phrase, c.salt, c.iterations, derived); }),
            "gen key failed.")
            << c.pass_phrase << " " << c.salt << " " << c.iterations;
        // set_cipher_pass_phrase takes no iteration count, so the rows with 0 and -1 can only be
        // tried on derive_cipher_key.
        if (c.iterations != 10)
            continue;
        // Setting a pair of wrong length doesn't throw; the refusal comes when a key is needed, at
        // the next encryption or decryption.
        set_cipher_pass_phrase(c.pass_phrase, c.salt);
        EXPECT_EQ(thrown_by([] { encrypted("x"); }), "gen key failed.") << c.pass_phrase;
        EXPECT_EQ(thrown_by([&] { decrypted(unhex(KNOWN_ANSWERS[0].cipher_hex)); }),
                  "gen key failed.")
            << c.pass_phrase;
    }
    set_cipher_pass_phrase(PASS_PHRASE, "8-bytes!");
    EXPECT_EQ(thrown_by([] { encrypted("x"); }), "");
}

TEST(Base64Test, EncodesWithPadding)
{
    // bytes is a std::string because the last row starts with a zero byte. Its bits 000000 001111
    // 111111 111110 are 0, 15, 63 and 62, which covers '/' and '+' as well.
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64Test, DecodesWhatThePaddingRulesAllow)
{
    // The rows fit one rule: up to two trailing '=' are dropped, and any other '=' counts as six
    // zero bits. "Zg===" thus becomes "Zg=", 18 bits, which hold two whole bytes, 'f' and 0. In
    // "Zm=v" nothing is dropped, so the '=' acts as an 'A'.
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"=", ""},
        {"==", ""},
        {"Zg", "f"},
        {"Zg=", "f"},
        {"Zm8", "fo"},
        {"Zm=v", "f`/"},
        {"Zg===", std::string("f\0", 2)},
        {"Zg====", std::string("f\0\0", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;

    // The first three contain a character outside the alphabet. The others leave a single
    // character in the last group once padding is dropped, and its 6 bits can't fill a byte; they
    // get the same message.
    for (const char* bad : {"Zm9v\n", "Zm 9v", "Zm9v!", "Z", "Zm9vZ", "Zm9vZ==", "==="}) {
        EXPECT_THROW(base64_decode(bad), dataflow_exception) << bad;
        EXPECT_EQ(thrown_by([&] { base64_decode(bad); }),
                  "attempt to decode a value not in base64 char set")
            << bad;
    }
}

// The failure messages compared in the cipher tests have this form, the step name followed by "
// failed.", so changing the suffix breaks those tests too.
TEST(CheckStepTest, ThrowsTheStepNameOnlyOnFailure)
{
    EXPECT_NO_THROW(check_step("gen key", true));
    EXPECT_EQ(thrown_by([] { check_step("encrypt init", false); }), "encrypt init failed.");
    EXPECT_THROW(check_step("x", false), std::runtime_error);
}
