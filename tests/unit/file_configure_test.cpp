/*
 * Checks the ini configuration class against real files in a temporary folder. A test writes its
 * text with ini(), builds a FileConfigure from the returned path, and compares the values it
 * gives, the files it saves and the lines it logs. The file is read when the object is built, so
 * ini() can overwrite the same path for the next object. The log capture gathers lines for the
 * whole test, so a check that a line is absent has to come before the step that writes it.
 */
#include "config/FileConfigure.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>

#include <sys/stat.h>

using namespace orvantis;
using test_support::FileBesideExecutable;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
namespace fs = boost::filesystem;

namespace {

class FileConfigureTest : public ::testing::Test {
protected:
    // Writes text as the file config.ini of the test's folder and returns its path.
    std::string ini(const std::string& text)
    {
        write_file(path_, text);
        return path_;
    }
    std::vector<std::string> folder_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_.path()))
            names.push_back(entry.path().filename().string());
        // A directory iterator gives names in no fixed order, so they are sorted to compare with a
        // literal list. Tests use the list to show that saving leaves no temporary file behind.
        std::sort(names.begin(), names.end());
        return names;
    }

    LogCapture log_;
    TempFolder folder_;
    // Declared after folder_ because members are initialised in the order of declaration and this
    // one is built from it.
    const std::string path_ = folder_ / "config.ini";
};

TEST_F(FileConfigureTest, TypedGettersFollowTheIniRules)
{
    const FileConfigure config(ini("top = outside\n"
                                   "# a comment\n"
                                   "; another\n"
                                   "[Update]\n"
                                   "port = 9139 # the port\n"
                                   "negative = -5\n"
                                   "bad = 12abc\n"
                                   "big = 99999999999\n"
                                   "unsigned = 4000000000\n"
                                   "  spaced  =   seven words  \n"
                                   "empty =\n"));
    EXPECT_TRUE(log_.contains("[INFO]: Using configure file :\"" + path_ + "\"\n"));

    EXPECT_EQ(config.get_string("Update.port", "d"), "9139 # the port");
    EXPECT_EQ(config.get_trimmed_string("Update.port", "d"), "9139");
    // The value is "9139 # the port" as a whole, since a # after a value does not start a comment.
    // That is no number, so the default comes back and the key is logged as missing;
    // get_trimmed_string cuts at the # and does find 9139.
    EXPECT_EQ(config.get_int("Update.port", 1), 1);
    EXPECT_TRUE(log_.contains("[INFO]: Configure Not have key:Update.port\n"));

    EXPECT_EQ(config.get_int("Update.negative", 1), -5);
    EXPECT_EQ(config.get_int("Update.bad", 1), 1);
    // 99999999999 does not fit an int and gives the default instead of a cut-off number.
    // 4000000000 is above the largest int, 2147483647, but fits an unsigned one.
    EXPECT_EQ(config.get_int("Update.big", 1), 1);
    EXPECT_EQ(config.get_uint("Update.unsigned", 1), 4000000000u);
    EXPECT_EQ(config.get_uint("Update.bad", 3), 3u);
    EXPECT_EQ(config.get_string("top", ""), "outside");
    EXPECT_EQ(config.get_string("Update.spaced", ""), "seven words");
    // A key with an empty value is present, so the empty string is returned and not the default.
    EXPECT_EQ(config.get_string("Update.empty", "d"), "");
    EXPECT_EQ(config.get_string("Update.missing", "d"), "d");
    EXPECT_EQ(config.get_string("update.port", "d"), "d") << "keys are case-sensitive";
}

TEST_F(FileConfigureTest, TrimmedStringLeavesTheDefaultAlone)
{
    const FileConfigure config(ini("[S]\nhash = #only\ntabs = \t x \t# c\nplain = v\n"));
    EXPECT_EQ(config.get_trimmed_string("S.hash", "d"), "");
    EXPECT_EQ(config.get_trimmed_string("S.tabs", "d"), "x");
    EXPECT_EQ(config.get_trimmed_string("S.plain", "d"), "v");
    // Cutting at # and trimming apply to values from the file; the caller's default comes back
    // with its spaces and its # as given.
    EXPECT_EQ(config.get_trimmed_string("S.missing", " d # x "), " d # x ");
}

TEST_F(FileConfigureTest, MalformedFilesLeaveAnEmptyTree)
{
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text breaks one rule of the ini parser, and the message is the parser's own wording. In
    // most of them a good "k = 1" stands before the error.
    const Case cases[] = {
        {"[A]\nk = 1\nk = 2\n", "duplicate key name"},
        {"[A]\nk = 1\n[A]\nj = 2\n", "duplicate section name"},
        {"[A]\nno equals sign\n", "'=' character not found in line"},
        {"[A\nk = 1\n", "unmatched '['"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const FileConfigure config(ini(c.text));
        EXPECT_TRUE(log_.contains(std::string("[ERROR]: Parse ini error:") + c.message +
                                  ",filename:" + path_ + "\n"));
        // The default shows that nothing read before the error is kept: a broken file counts as
        // empty, not as half loaded.
        EXPECT_EQ(config.get_int("A.k", 42), 42);
        EXPECT_TRUE(config.tree().empty());
    }
}

TEST_F(FileConfigureTest, MissingAndUnnamedFiles)
{
    const FileConfigure missing(folder_ / "absent.ini");
    EXPECT_TRUE(log_.contains(
        "[WARNING]: FileConfigure 's filename not exist:" + (folder_ / "absent.ini") + "\n"));
    EXPECT_EQ(missing.get_int("A.k", 4), 4);
    EXPECT_EQ(missing.file_name(), folder_ / "absent.ini");

    FileConfigure unnamed("");
    EXPECT_TRUE(log_.contains("[INFO]: FileConfigure used with NO filename.\n"));
    EXPECT_FALSE(unnamed.save());
    EXPECT_TRUE(
        log_.contains("[ERROR]: Can not save configure into ini file,due to no Filename set.\n"));
}

TEST_F(FileConfigureTest, TheFileBesideTheExecutableComesFirst)
{
    const FileBesideExecutable beside("file_configure_test.ini");
    write_file(beside.path(), "[S]\nwhere = beside\n");
    write_file(folder_ / beside.name(), "[S]\nwhere = working\n");
    // Makes the folder the working directory for this test, so the relative name fits two files,
    // one beside the executable and one here.
    const test_support::WorkingDirectory in_folder(folder_.path());

    FileConfigure config(beside.name());
    EXPECT_EQ(config.file_name(), beside.path());
    EXPECT_EQ(config.get_string("S.where", ""), "beside");
    config.set_string("S.where", "saved");
    EXPECT_TRUE(config.save());
    // Saving without a name writes back to the file that was read. The copy in the working
    // directory keeps its old text, spaces included.
    EXPECT_EQ(read_file(beside.path()), "[S]\nwhere=saved\n");
    EXPECT_EQ(read_file(folder_ / beside.name()), "[S]\nwhere = working\n");

    fs::remove(beside.path());
    const FileConfigure working(beside.name());
    // With the file beside the executable gone, the name falls back to the working directory.
    // file_name stays relative as given, though the log shows the full path.
    EXPECT_EQ(working.file_name(), beside.name());
    EXPECT_EQ(working.get_string("S.where", ""), "working");
    EXPECT_TRUE(log_.contains("Using configure file :\"" + (folder_ / beside.name()) + "\""));
}

TEST_F(FileConfigureTest, SettersAndSaveWriteSectionsAndKeys)
{
    FileConfigure config(ini("top = 1\n[Old]\na = x\n"));
    config.set_int("New.key", 7);
    config.set_uint("New.big", 4000000000u);
    config.set_string("Old.a", "y");
    config.set_int("Old.n", -3);
    EXPECT_EQ(config.get_int("New.key", 0), 7);
    EXPECT_TRUE(config.save());
    // Keys outside a section come first, then the sections in their order, with new keys and new
    // sections added at the end. The spaces around = in the original are not kept.
    EXPECT_EQ(read_file(path_), "top=1\n[Old]\na=y\nn=-3\n[New]\nkey=7\nbig=4000000000\n");

    const std::string other = folder_ / "other.ini";
    EXPECT_TRUE(config.save(other));
    const FileConfigure reread(other);
    EXPECT_EQ(reread.get_int("New.key", 0), 7);
    EXPECT_EQ(reread.get_string("Old.a", ""), "y");
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"config.ini", "other.ini"}));
}

TEST_F(FileConfigureTest, AFailedSaveLeavesTheOldFileWhole)
{
    const std::string original = "[A]\nk = 1\n";
    FileConfigure config(ini(original));
    // An ini file has sections and keys, two levels at most. The path A.b.c makes a third, which
    // the writer refuses, and the file on disk must survive that failure unchanged.
    config.set_int("A.b.c", 1);
    EXPECT_FALSE(config.save());
    EXPECT_TRUE(
        log_.contains("[ERROR]: Save ini file failed:ptree is too deep,filename:" + path_ + "\n"));
    EXPECT_EQ(read_file(path_), original);

    // Reads the untouched file again, because the first object still holds the tree that cannot be
    // written. This time the failure comes from a folder that does not exist.
    FileConfigure writable(path_);
    EXPECT_FALSE(writable.save(folder_ / "no/such/folder.ini"));
    EXPECT_TRUE(log_.contains("[ERROR]: Save ini file failed:No such file or directory"));
    EXPECT_EQ(folder_names(), std::vector<std::string>{"config.ini"}) << "no temporary is left";
}

TEST_F(FileConfigureTest, SaveKeepsThePermissionsAndFollowsALink)
{
    FileConfigure config(ini("[A]\nk = 1\n"));
    ::chmod(path_.c_str(), 0600);
    const std::string link = folder_ / "link.ini";
    fs::create_symlink(path_, link);
    config.set_int("A.k", 2);
    EXPECT_TRUE(config.save(link));
    // Renaming a new file over the link would replace the link itself, so the save has to write to
    // the file it points to. The mode is checked as well, since a newly made file would not have
    // 0600 by itself.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(read_file(path_), "[A]\nk=2\n");
    struct stat status;
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(FileConfigureTest, JsonValuesAreParsedAndKeptOnRequest)
{
    FileConfigure config(ini("[S]\nempty = []\none = [1]\nbad = [1,\nobject = {\"a\":2}\n"));
    // An empty array is valid JSON but is treated like a failure, so callers get a null pointer
    // and no empty value. The log line then ends after "info:".
    EXPECT_FALSE(config.get_json("S.empty", false));
    EXPECT_TRUE(log_.contains("[ERROR]: Parse json failed info:\n"));
    EXPECT_FALSE(config.get_json("S.bad", true));
    EXPECT_FALSE(config.get_json("S.missing", true));

    const boost::shared_ptr<Json::Value> one = config.get_json("S.one", false);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->isArray());
    EXPECT_EQ(one->size(), 1u);
    // Without the request to keep it, the value is parsed anew for each call, so the two pointers
    // differ while both are alive.
    EXPECT_NE(config.get_json("S.one", false), one) << "not kept";

    const boost::shared_ptr<Json::Value> object = config.get_json("S.object", true);
    ASSERT_TRUE(object);
    // A kept value is returned even to a caller who passes false: the flag decides whether to
    // store, not whether to look. set_string must drop the stored value, or the old 2 would come
    // back in place of 3.
    EXPECT_EQ(config.get_json("S.object", false), object) << "kept";
    config.set_string("S.object", "{\"a\":3}");
    const boost::shared_ptr<Json::Value> changed = config.get_json("S.object", false);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["a"].asInt(), 3) << "a set value replaces the kept one";
}

TEST_F(FileConfigureTest, SectionKeysInTheFileOrder)
{
    const FileConfigure config(ini("[Page]\nzeta = 1\nalpha = 2\nzed = 3\n[Other]\nz = 4\n"));
    std::vector<std::string> keys = {"first"};
    // The prefix z matches zeta and zed, which are added behind what the vector holds. The result
    // is 3 although two keys were added, so it must not be read as the number of matches.
    EXPECT_EQ(config.get_section_keys("Page", "z", keys), 3u);
    EXPECT_EQ(keys, (std::vector<std::string>{"first", "zeta", "zed"}));
    keys.clear();
    EXPECT_EQ(config.get_section_keys("Page", "", keys), 3u);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "zed"}));
    // A missing section gives 0 and leaves the vector as it was, with the three keys of the call
    // before.
    EXPECT_EQ(config.get_section_keys("Missing", "", keys), 0u);
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_TRUE(log_.contains("[INFO]: Not child node for sec name:Missing\n"));
}

TEST_F(FileConfigureTest, ListsKeysAndNumbers)
{
    FileConfigure config(
        ini("[S]\nlist = a,,b\nmixed = a;b, c;\nempty =\nnumber = 12\nword = x\n"));
    std::vector<std::string> list = {"kept"};
    // The pieces a, an empty one and b are added after "kept". The result 4 includes the entry
    // that was there before.
    EXPECT_EQ(get_list(config, "S.list", list, ","), 4u);
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "", "b"}));
    list.clear();
    EXPECT_EQ(get_list(config, "S.mixed", list, ",;"), 4u);
    // Each character of ",;" separates by itself. The space before c is kept, and the separator at
    // the end yields a last empty piece.
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", " c", ""}));
    EXPECT_EQ(get_list(config, "S.empty", list, ","), 0u);
    EXPECT_EQ(get_list(config, "S.missing", list, ","), 0u);
    EXPECT_EQ(list.size(), 4u);

    EXPECT_TRUE(has_key(config, "S.word"));
    // An empty value counts as a key, though get_list makes no piece of it.
    EXPECT_TRUE(has_key(config, "S.empty"));
    EXPECT_FALSE(has_key(config, "S.missing"));
    EXPECT_TRUE(has_int(config, "S.number"));
    EXPECT_FALSE(has_int(config, "S.word"));
    EXPECT_FALSE(has_int(config, "S.missing"));
}

TEST_F(FileConfigureTest, LoadFromTextReplacesTheTreeOnlyWhenItParses)
{
    FileConfigure config(ini("[A]\nk = 1\n"));
    // The repeated j makes the text fail to parse, and the old tree has to stay in use. In the log
    // the line breaks appear as \x0a, which keeps the message on one line.
    EXPECT_FALSE(load_from_text(config, "[B]\nj = 1\nj = 2\n"));
    EXPECT_TRUE(
        log_.contains("[ERROR]: Parse ini error:duplicate key name,text:[B]\\x0aj = 1\\x0a"));
    EXPECT_EQ(config.get_int("A.k", 0), 1);
    EXPECT_TRUE(load_from_text(config, "[B]\nj = 5\n"));
    EXPECT_EQ(config.get_int("B.j", 0), 5);
    // A text that parses replaces the tree as a whole; nothing of the old section A is merged in.
    EXPECT_EQ(config.get_int("A.k", 0), 0);
}

TEST_F(FileConfigureTest, UpdateGettersAndTheirDefaults)
{
    // The getters accept a null configuration and then give the same defaults as for an empty
    // file.
    EXPECT_EQ(update_port(nullptr), 9139);
    EXPECT_EQ(update_ginterval(nullptr), 300);
    EXPECT_EQ(update_interval(nullptr), 18000);
    EXPECT_EQ(update_guard(nullptr), 3);
    EXPECT_EQ(socket_buffer_size(nullptr), 65536);

    const FileConfigure empty(ini(""));
    EXPECT_EQ(update_port(&empty), 9139);
    EXPECT_EQ(socket_buffer_size(&empty), 65536);

    const FileConfigure config(ini("[Update]\nport = 1\nginterval = 2\ninterval = 3\nguard = 4\n"
                                   "[System]\nsocketBufferSize = 5\n"));
    EXPECT_EQ(update_port(&config), 1);
    EXPECT_EQ(update_ginterval(&config), 2);
    EXPECT_EQ(update_interval(&config), 3);
    EXPECT_EQ(update_guard(&config), 4);
    EXPECT_EQ(socket_buffer_size(&config), 5);
}

TEST_F(FileConfigureTest, APortOutsideSixteenBitsTakesTheDefaultWithAWarning)
{
    const std::string warning =
        "[WARNING]: Port out of range 0 to 65535,take the default 9139 for key:Update.port,value:";
    const struct {
        const char* text;
        int port;
    } cases[] = {{"0", 0},        {"65535", 65535}, {"65536", 9139},
                 {"99999", 9139}, {"-1", 9139},     {"-5", 9139}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FileConfigure config(ini(std::string("[Update]\nport = ") + c.text + "\n"),
                                   FileConfigure::Warnings::logged);
        EXPECT_EQ(update_port(&config), c.port);
        // Asked twice on purpose: the second call must return the same port without a second
        // warning.
        EXPECT_EQ(update_port(&config), c.port);
        const std::string text = log_.text();
        const std::string line = warning + c.text + "\n";
        const std::size_t first = text.find(line);
        // A warning is due exactly when the port returned is not the number in the file. 65535 is
        // taken as it is, while 65536 becomes 9139 and is warned about. The line ends with the
        // value, so lines of earlier cases in the same log do not match.
        EXPECT_EQ(first != std::string::npos, c.port != std::stoi(c.text));
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "once";
        }
    }
}

namespace {

// How often line stands in text.
std::size_t count_of(const std::string& text, const std::string& line)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// Four values that are not taken as numbers, each for its own reason, and one good value that must
// raise no warning.
const char* const NOT_TAKEN_INI = "[Update]\n"
                                  "port = 9200 # our port\n"
                                  "bad = 12abc\n"
                                  "big = 99999999999\n"
                                  "empty =\n"
                                  "good = 5\n";

} // namespace

TEST_F(FileConfigureTest, ValuesPresentButNotNumbersAreWarnedOncePerKeyInTheDaemonsOwnFile)
{
    const FileConfigure config(ini(NOT_TAKEN_INI), FileConfigure::Warnings::logged);
    // Two rounds, so a warning repeated at every reading would show as a count of 2. The [INFO]
    // lines are not limited that way and do appear twice.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(update_port(&config), 9139);
        EXPECT_EQ(config.get_int("Update.bad", 7), 7);
        EXPECT_EQ(config.get_int("Update.big", 7), 7);
        EXPECT_EQ(config.get_uint("Update.empty", 8), 8u);
        EXPECT_EQ(config.get_int("Update.good", 7), 5);
        EXPECT_EQ(config.get_int("Update.missing", 7), 7);
        // Reading the same key as text works and adds no warning; the complaint concerns the
        // number only.
        EXPECT_EQ(config.get_string("Update.bad", ""), "12abc");
    }
    const std::string text = log_.text();
    EXPECT_EQ(count_of(text, "[WARNING]: Not a whole number,take the default 9139 for "
                             "key:Update.port,value:9200 # our port\n"),
              1u)
        << text;
    EXPECT_EQ(count_of(text, "[WARNING]: Not a whole number,take the default 7 for "
                             "key:Update.bad,value:12abc\n"),
              1u);
    // All digits but too large, so the wording differs from that for text which is no whole
    // number.
    EXPECT_EQ(count_of(text, "[WARNING]: Number out of range,take the default 7 for "
                             "key:Update.big,value:99999999999\n"),
              1u);
    EXPECT_EQ(count_of(text, "[WARNING]: Not a whole number,take the default 8 for "
                             "key:Update.empty,value:\n"),
              1u);
    EXPECT_EQ(count_of(text, "[WARNING]: "), 4u) << "nothing for a good or a missing key";
    // Each is still a key that it does not have.
    EXPECT_EQ(count_of(text, "[INFO]: Configure Not have key:Update.port\n"), 2u);
    EXPECT_EQ(count_of(text, "[INFO]: Configure Not have key:Update.missing\n"), 2u);
}

TEST_F(FileConfigureTest, OtherFilesAreNotWarnedAboutAndHeldWarningsWaitForTheLog)
{
    const FileConfigure other(ini(NOT_TAKEN_INI));
    EXPECT_EQ(update_port(&other), 9139);
    EXPECT_EQ(other.get_int("Update.bad", 7), 7);
    // Without a Warnings argument the same defaults are given in silence. This check stands before
    // the other object writes its warnings into the shared log.
    EXPECT_FALSE(log_.contains("[WARNING]: ")) << "a program's or a script's file";

    const FileConfigure held(ini(NOT_TAKEN_INI), FileConfigure::Warnings::held);
    EXPECT_EQ(held.get_int("Update.bad", 7), 7);
    EXPECT_FALSE(log_.contains("[WARNING]: "));
    // Held warnings are gathered until this call writes them. From then on a new one, such as that
    // for Update.big, goes to the log directly, and a key already warned about stays silent.
    held.write_warnings();
    EXPECT_EQ(count_of(log_.text(), "[WARNING]: Not a whole number,take the default 7 for "
                                    "key:Update.bad,value:12abc\n"),
              1u);
    EXPECT_EQ(held.get_int("Update.big", 7), 7);
    EXPECT_TRUE(log_.contains("[WARNING]: Number out of range,take the default 7 for "
                              "key:Update.big,value:99999999999\n"))
        << "at once, once the log is open";
    EXPECT_EQ(held.get_int("Update.bad", 7), 7);
    EXPECT_EQ(count_of(log_.text(), "key:Update.bad,"), 1u);
}

TEST_F(FileConfigureTest, ADaemonFileThatDoesNotParseSaysOnceThatEveryKeyTakesItsDefault)
{
    const std::string text = "[Update]\nport = 9200\n[Update]\nguard = 1\n";
    const std::string warning =
        "[WARNING]: The configure file was not read,every key takes its default:" + path_ + "\n";
    const FileConfigure other(ini(text));
    EXPECT_FALSE(log_.contains(warning));
    const FileConfigure held(ini(text), FileConfigure::Warnings::held);
    // Even when asked to write what it holds, this object does not report the unread file. Just
    // the one built with logged does, and its warning follows straight after the parse error.
    held.write_warnings();
    EXPECT_FALSE(log_.contains(warning)) << "the log's reading of the file says nothing of it";
    const FileConfigure own(ini(text), FileConfigure::Warnings::logged);
    EXPECT_EQ(update_port(&own), 9139);
    EXPECT_TRUE(log_.contains("[ERROR]: Parse ini error:duplicate section name,filename:" + path_ +
                              "\n" + warning));
    EXPECT_EQ(count_of(log_.text(), warning), 1u);
}

TEST(FileExistsNearExecutable, LooksBesideTheExecutableForRelativeNames)
{
    const FileBesideExecutable beside("near_executable");
    // The file has not been written yet; building the helper only settles the name and the path.
    EXPECT_FALSE(file_exists_near_executable(beside.name()));
    write_file(beside.path(), "");
    EXPECT_TRUE(file_exists_near_executable(beside.name()));
    // An absolute path is looked up as it stands. The file is empty, so its existence counts and
    // not its content.
    EXPECT_TRUE(file_exists_near_executable(beside.path()));
    EXPECT_FALSE(file_exists_near_executable("/no/such/file"));
}

} // namespace
