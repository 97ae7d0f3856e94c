/*
 * Checks how CipherSettings reads its ini file and what it logs on the way. The tests write small
 * files into a folder of their own, load them, then compare the getters and the captured log
 * lines. The command key alone decides whether load() succeeds; a pass phrase or salt of a wrong
 * length only adds error lines. Values in the case tables contain the word "secret", so searching
 * the log for that word shows whether a value leaked into a message.
 */
#include "WireTestUtil.hpp"
#include "config/CipherSettings.hpp"
#include "config/FileConfigure.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// gtest builds a new fixture for each test, so every test gets its own randomly named folder and
// files of one test can't be seen by another.
class CipherSettingsTest : public ::testing::Test {
protected:
    CipherSettingsTest()
        : dir_(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("orv-keys-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(dir_);
    }
    ~CipherSettingsTest() override
    {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test program.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = (dir_ / name).string();
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the caller loads the path. Opening truncates, which lets the loops below reuse
        // one file name, and binary mode keeps line ends and UTF-8 bytes unchanged.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    boost::filesystem::path dir_;
    wire_test::LogCapture log_;
};

} // namespace

TEST_F(CipherSettingsTest, ReadsTheThreeKeysAsWritten)
{
    // Only the first '=' separates key from value: the later '=', the '#', the ';', the inner
    // space and the two-byte UTF-8 character all belong to the command key.
    const std::string path = write("cipher.ini", "[Cipher]\n"
                                                 "commandkey = k=e#y;\xc3\xa9 x\n"
                                                 "passphrase = 0123456789abcdef\n"
                                                 "salt = 0123456789\n");
    orvantis::CipherSettings settings;
    ASSERT_TRUE(settings.load(path));
    EXPECT_EQ(settings.file_name(), path);
    EXPECT_EQ(settings.command_key(), "k=e#y;\xc3\xa9 x");
    EXPECT_EQ(settings.passphrase(), "0123456789abcdef");
    EXPECT_EQ(settings.salt(), "0123456789");
    EXPECT_TRUE(log_.problems().empty());
}

TEST_F(CipherSettingsTest, MissingOrEmptyCommandKeyFailsNamingFileAndKey)
{
    struct Case {
        const char* name;
        const char* text; // null: no file
    };
    // The last case repeats commandkey within a section. Its first value would do on its own, yet
    // load() must fail and leave the command key empty.
    const Case cases[] = {
        {"no file", nullptr},
        {"no key", "[Cipher]\npassphrase = secret-pass-0001\nsalt = salt-00001\n"},
        {"empty key", "[Cipher]\ncommandkey =\npassphrase = secret-pass-0001\n"},
        {"key in another section", "[System]\ncommandkey = secret-command-key\n"},
        {"unreadable file", "[Cipher]\ncommandkey = secret-command-key\ncommandkey = again\n"},
    };
    for (const Case& c : cases) {
        // A capture per case keeps the lines of earlier cases out of lines.back() and the search
        // below.
        wire_test::LogCapture log;
        const std::string path =
            c.text ? write("keys.ini", c.text) : (dir_ / "missing.ini").string();
        orvantis::CipherSettings settings;
        EXPECT_FALSE(settings.load(path)) << c.name;
        EXPECT_TRUE(settings.command_key().empty()) << c.name;
        const std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty()) << c.name;
        // Only the last line is fixed. load() may log other lines before it, provided they don't
        // contain a value.
        EXPECT_EQ(lines.back(),
                  "[ERROR]: Missing or empty key Cipher.commandkey in cipher file:" + path)
            << c.name;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("secret"), std::string::npos) << c.name << ": " << line;
    }
}

TEST_F(CipherSettingsTest, RelativeNameIsTakenBesideTheExecutable)
{
    orvantis::CipherSettings settings;
    EXPECT_FALSE(settings.load("no-such-cipher-file.ini"));
    // file_name() is read after a failed load, so the full path has to be stored even when there
    // is no such file.
    EXPECT_EQ(boost::filesystem::path(settings.file_name()).filename().string(),
              "no-such-cipher-file.ini");
    EXPECT_TRUE(boost::filesystem::path(settings.file_name()).is_absolute());
}

TEST_F(CipherSettingsTest, FileNameComesFromSystemCipherfile)
{
    // The name comes back just as configured, still relative; making it absolute is left to
    // load().
    const orvantis::FileConfigure named(write("config.ini", "[System]\ncipherfile = keys.ini\n"));
    EXPECT_EQ(orvantis::cipher_file_name(named), "keys.ini");
    const orvantis::FileConfigure plain(write("plain.ini", "[System]\nloglevel = 1\n"));
    EXPECT_EQ(orvantis::cipher_file_name(plain), "cipher.ini");
}

TEST_F(CipherSettingsTest, PassPhraseOrSaltOfAWrongLengthIsLoggedByKeyNeverByValue)
{
    const std::string pass_error = " must be exactly 16 bytes,so nothing can be deciphered!";
    const std::string salt_error = " must be at least 8 bytes,so nothing can be deciphered!";
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> errors; // key names, in order
    };
    // Lengths decide each row: "secret-pass-0001" is 16 bytes and its neighbours 14 and 18, while
    // "secret-8" is the shortest salt accepted and "secret7" is one byte under. With both keys
    // absent, the pass phrase is reported before the salt.
    const Case cases[] = {
        {"good", "passphrase = secret-pass-0001\nsalt = secret-8\n", {}},
        {"short pass phrase",
         "passphrase = secret-pass-01\nsalt = secret-salt\n",
         {"Cipher.passphrase"}},
        {"long pass phrase",
         "passphrase = secret-pass-000001\nsalt = secret-salt\n",
         {"Cipher.passphrase"}},
        {"short salt", "passphrase = secret-pass-0001\nsalt = secret7\n", {"Cipher.salt"}},
        {"neither", "", {"Cipher.passphrase", "Cipher.salt"}},
    };
    for (const Case& c : cases) {
        wire_test::LogCapture log;
        const std::string path =
            write("keys.ini", std::string("[Cipher]\ncommandkey = secret-command\n") + c.text);
        orvantis::CipherSettings settings;
        EXPECT_TRUE(settings.load(path)) << c.name;
        std::vector<std::string> expected;
        for (const std::string& key : c.errors)
            expected.push_back("[ERROR]: Key " + key + " in cipher file:" + path +
                               (key == "Cipher.salt" ? salt_error : pass_error));
        // Comparing the whole list also catches an extra problem, a repeated one or a changed
        // order.
        EXPECT_EQ(log.problems(), expected) << c.name;
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << c.name << ": " << line;
    }
}
