/*
 * Checks how FileMgr derives its paths from the working directory, or from the daemon's own folder
 * when "webapp" is not there. The tests enter a temporary folder through WorkingDirectory before
 * they make a FileMgr, since its answers depend on the current folder. InstalledTree supplies a
 * folder deep enough for the relative library paths to stay inside the temporary root, and the
 * last test starts from an empty folder instead. Lookups, existence checks and unzipping are then
 * compared with the files really on disk.
 */
#include "ZipBuilder.hpp"
#include "script/FileMgr.hpp"
#include "test_support.hpp"
#include "util/PathUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

using orvantis::webclient::FileMgr;
using orvantis::webclient::path_exists;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempFolder;
using test_support::WorkingDirectory;
using test_support::write_file;
namespace fs = boost::filesystem;

namespace {

// An installation whose working directory, root/a/b/c, holds "webapp" and "bin".
class InstalledTree : public ::testing::Test {
protected:
    InstalledTree() : cwd_(root_.path() / "a/b/c")
    {
        fs::create_directories(cwd_ / "webapp");
        fs::create_directories(cwd_ / "bin");
        write_file((cwd_ / "webapp/index.html").string(), "index");
    }

    void make_file(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        write_file(path.string(), "library");
    }

    // Must be declared before cwd_, which is built from its path; members are initialised in the
    // order of declaration.
    TempFolder root_;
    fs::path cwd_;
};

} // namespace

TEST_F(InstalledTree, WebappInTheWorkingDirectoryMakesItTheBase)
{
    LogCapture log;
    const WorkingDirectory here(cwd_);
    // The web folder is expected as a resolved absolute path, while the base stays the relative
    // ".".
    const std::string web = fs::canonical(cwd_ / "webapp").string();
    {
        // The inner block destroys the FileMgr before the log is searched for the line of its
        // destructor.
        const FileMgr files;
        EXPECT_EQ(files.base(), ".");
        EXPECT_EQ(files.web(), web);
        EXPECT_EQ(files.bridge(), "./../../../bridge/dll/.libs/liborvantis_bridge.so.0.0.0");
        EXPECT_EQ(files.proxy(), "./liborvantis_client.api.l");
        EXPECT_EQ(files.start_file(), web + "/bin/orvantis_client.lua");
        EXPECT_EQ(files.version_file(), web + "/bin/version.txt");
        EXPECT_EQ(files.whois_file(), "./whois-server-list.xml");
        // The join has one slash whether or not the argument begins with one.
        EXPECT_EQ(files.base_path("x/y"), "./x/y");
        EXPECT_EQ(files.base_path("/x"), "./x");
        EXPECT_EQ(files.web_path("index.html"), web + "/index.html");
    }
    EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
    EXPECT_TRUE(log.contains("~FileMgr"));
}

TEST_F(InstalledTree, ClientLibraryIsLookedForInTheBuildTreeFirst)
{
    const WorkingDirectory here(cwd_);
    const char* const near = "./../../dll/.libs/liborvantis_client.so.1";
    const char* const far = "./../../../dll/.libs/liborvantis_client.so.1";
    // A new FileMgr is made for each look. From root/a/b/c, "../../dll" is root/a/dll and
    // "../../../dll" is root/dll; once both hold the library the nearer one wins.
    EXPECT_EQ(FileMgr().proxy(), "./liborvantis_client.api.l");
    make_file(root_.path() / "dll/.libs/liborvantis_client.so.1");
    EXPECT_EQ(FileMgr().proxy(), far);
    make_file(root_.path() / "a/dll/.libs/liborvantis_client.so.1");
    EXPECT_EQ(FileMgr().proxy(), near);
}

TEST_F(InstalledTree, ExistTakesRelativePathsBelowTheBase)
{
    const WorkingDirectory here(cwd_);
    fs::create_symlink(cwd_ / "nothing", cwd_ / "dangling");
    const FileMgr files;
    EXPECT_TRUE(files.exist("bin"));
    EXPECT_TRUE(files.exist("webapp/index.html"));
    EXPECT_FALSE(files.exist("index.html"));
    EXPECT_TRUE(files.web_exist("index.html"));
    EXPECT_FALSE(files.web_exist("bin"));
    // An absolute path is taken as it stands. The next check names root/bin, which does not exist,
    // although the base has a "bin".
    EXPECT_TRUE(files.exist((cwd_ / "bin").string()));
    EXPECT_FALSE(files.exist((root_.path() / "bin").string()));
    // The link is there but its target is not, so the check follows links.
    EXPECT_FALSE(files.exist("dangling"));
    EXPECT_TRUE(path_exists("bin"));
    EXPECT_FALSE(path_exists("nothing"));
}

TEST_F(InstalledTree, UnzipGoesToTheBaseUnlessAFolderIsGiven)
{
    const WorkingDirectory here(cwd_);
    zip_test::ZipBuilder builder;
    builder.add(zip_test::file_entry("bin/new.txt", "new"));
    write_file((root_.path() / "package.zip").string(), builder.bytes());
    const std::string package = (root_.path() / "package.zip").string();
    const FileMgr files;
    EXPECT_TRUE(files.unzip(package, ""));
    EXPECT_EQ(read_file((cwd_ / "bin/new.txt").string()), "new");
    // The folder "other" does not exist yet; unzip has to create it.
    EXPECT_TRUE(files.unzip(package, (root_.path() / "other").string()));
    EXPECT_EQ(read_file((root_.path() / "other/bin/new.txt").string()), "new");
    EXPECT_FALSE(files.unzip((root_.path() / "missing.zip").string(), ""));
}

TEST(FileMgrTest, WithoutWebappTheDaemonsFolderIsTheBase)
{
    TempFolder empty;
    LogCapture log;
    const WorkingDirectory here(empty.path());
    const std::string self = orvantis::get_selfdir();
    // A "webapp" beside the test program would keep the expected error out of the log, so the test
    // stops here if there is one.
    ASSERT_FALSE(fs::exists(self + "/webapp"));
    const FileMgr files;
    EXPECT_EQ(files.base(), self);
    EXPECT_EQ(files.web(), self + "/webapp");
    EXPECT_EQ(files.start_file(), self + "/webapp/bin/orvantis_client.lua");
    EXPECT_EQ(files.whois_file(), self + "/whois-server-list.xml");
    EXPECT_TRUE(log.contains("[ERROR]: webapp not exist:" + self + "/webapp\n")) << log.text();
}
