#include "test_support.hpp"
#include "util/FileUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvantis;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
namespace fs = boost::filesystem;

namespace {

bool is_link_to(const std::string& path, const std::string& target)
{
    return fs::is_symlink(fs::symlink_status(path)) && fs::read_symlink(path).string() == target;
}

// A tree with files at two depths, and links to a file and a folder outside it, a
// dangling link and a link back to the tree's own top.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(tree_.path() / "sub" / "deeper");
        write_file(tree_ / "a.txt", "a");
        write_file(tree_ / "sub/b.txt", "b");
        write_file(tree_ / "sub/deeper/c.txt", "c");
        write_file(outside_ / "x.txt", "x");
        fs::create_symlink(outside_ / "x.txt", tree_.path() / "link_file");
        fs::create_symlink(outside_.path(), tree_.path() / "sub" / "link_dir");
        fs::create_symlink("a.txt", tree_.path() / "relative_link");
        fs::create_symlink(tree_ / "nothing", tree_.path() / "dangling");
        fs::create_symlink("..", tree_.path() / "sub" / "loop");
    }

    TempFolder tree_;
    TempFolder outside_;
};

TEST_F(TreeTest, RemoveFilesInTreeKeepsFoldersAndNeverFollowsLinks)
{
    EXPECT_TRUE(remove_files_in_tree(tree_.path().string()));

    for (const char* gone : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "link_file", "sub/link_dir",
                             "relative_link", "dangling", "sub/loop"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / gone))) << gone;
    EXPECT_TRUE(fs::is_directory(tree_ / "sub/deeper"));
    EXPECT_EQ(read_file(outside_ / "x.txt"), "x");
}

TEST_F(TreeTest, CopyDirectoryCopiesLinksAsLinks)
{
    TempFolder target;
    const std::string destination = target / "copy";
    EXPECT_TRUE(copy_directory(tree_.path().string(), destination));

    EXPECT_EQ(read_file(destination + "/a.txt"), "a");
    EXPECT_EQ(read_file(destination + "/sub/deeper/c.txt"), "c");
    EXPECT_TRUE(is_link_to(destination + "/link_file", outside_ / "x.txt"));
    EXPECT_TRUE(is_link_to(destination + "/sub/link_dir", outside_.path().string()));
    EXPECT_TRUE(is_link_to(destination + "/relative_link", "a.txt"));
    EXPECT_TRUE(is_link_to(destination + "/dangling", tree_ / "nothing"));
    EXPECT_TRUE(is_link_to(destination + "/sub/loop", ".."));
    EXPECT_FALSE(fs::exists(destination + "/sub/link_dir/x.txt/"));
}

TEST_F(TreeTest, CopyDirectoryReplacesWhatIsInTheWayWithoutWritingThroughLinks)
{
    TempFolder destination;
    write_file(destination / "victim.txt", "victim");
    fs::create_directory(destination.path() / "sub");
    write_file(destination / "sub/b.txt", "old");
    write_file(destination / "sub/kept.txt", "kept");
    fs::create_symlink(destination / "victim.txt", destination.path() / "a.txt");
    fs::create_symlink(outside_.path(), destination.path() / "deeper_elsewhere");
    write_file(destination / "link_file", "a plain file");

    EXPECT_TRUE(copy_directory(tree_.path().string(), destination.path().string()));

    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(destination / "a.txt")));
    EXPECT_EQ(read_file(destination / "a.txt"), "a");
    EXPECT_EQ(read_file(destination / "victim.txt"), "victim");
    EXPECT_EQ(read_file(destination / "sub/b.txt"), "b");
    EXPECT_EQ(read_file(destination / "sub/kept.txt"), "kept");
    EXPECT_TRUE(is_link_to(destination / "link_file", outside_ / "x.txt"));
    EXPECT_EQ(read_file(outside_ / "x.txt"), "x");
}

TEST_F(TreeTest, CopyDirectoryReplacesALinkToAFolderByTheFolder)
{
    TempFolder destination;
    fs::create_symlink(outside_.path(), destination.path() / "sub");
    EXPECT_TRUE(copy_directory(tree_.path().string(), destination.path().string()));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(destination / "sub")));
    EXPECT_EQ(read_file(destination / "sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(outside_ / "b.txt"));
}

TEST(CopyDirectory, FailuresAreLoggedAndReported)
{
    const LogCapture log;
    TempFolder folder;
    EXPECT_FALSE(copy_directory(folder / "missing", folder / "copy"));
    EXPECT_TRUE(log.contains("[ERROR]: copy filed,due to source dir not exist:\"" +
                             (folder / "missing") + "\"\n"));

    write_file(folder / "file", "f");
    EXPECT_FALSE(copy_directory(folder / "file", folder / "copy"));

    EXPECT_FALSE(copy_directory(folder.path().string(), folder / "no/parent"));
    EXPECT_TRUE(log.contains("[ERROR]: create directory failed:"));
    EXPECT_FALSE(fs::exists(folder / "no"));
}

TEST(CopyDirectory, AFileInTheWayOfAFolderIsAFailure)
{
    const LogCapture log;
    TempFolder source, destination;
    fs::create_directory(source.path() / "sub");
    write_file(source / "sub/b.txt", "b");
    write_file(destination / "sub", "a file");
    EXPECT_FALSE(copy_directory(source.path().string(), destination.path().string()));
    EXPECT_TRUE(log.contains("[ERROR]: copy failed:"));
}

TEST(RemoveFile, RemovesFilesAndReportsRealFailures)
{
    TempFolder folder;
    write_file(folder / "f", "f");
    EXPECT_TRUE(remove_file(folder / "f"));
    EXPECT_FALSE(fs::exists(folder / "f"));
    EXPECT_TRUE(remove_file(folder / "never-was"));
    fs::create_directories(folder.path() / "full" / "child");
    EXPECT_FALSE(remove_file(folder / "full"));
    EXPECT_TRUE(remove_file(folder / "full/child"));
}

TEST(RemoveFilesInTree, AMissingFolderIsAFailure)
{
    const LogCapture log;
    TempFolder folder;
    EXPECT_FALSE(remove_files_in_tree(folder / "missing"));
    EXPECT_TRUE(log.contains("[ERROR]: List folder failed:"));
}

TEST(RemoveFilesInTree, ALinkGivenAsTheFolderIsRefusedAndNotFollowed)
{
    const LogCapture log;
    TempFolder folder, elsewhere;
    write_file(elsewhere / "precious.txt", "p");
    fs::create_symlink(elsewhere.path(), folder.path() / "link");
    EXPECT_FALSE(remove_files_in_tree(folder / "link"));
    EXPECT_TRUE(log.contains("[ERROR]: List folder failed:"));
    EXPECT_EQ(read_file(elsewhere / "precious.txt"), "p");
}

TEST(CopyDirectory, AFileIsReplacedByANewOneNeverWrittenInto)
{
    TempFolder source, destination, elsewhere;
    write_file(source / "a.txt", "new");
    ::chmod((source / "a.txt").c_str(), 0750);
    write_file(elsewhere / "other.txt", "other");
    // A hard link at the destination must not carry the copy into another file.
    ASSERT_EQ(::link((elsewhere / "other.txt").c_str(), (destination / "a.txt").c_str()), 0);
    EXPECT_TRUE(copy_directory(source.path().string(), destination.path().string()));
    EXPECT_EQ(read_file(destination / "a.txt"), "new");
    EXPECT_EQ(read_file(elsewhere / "other.txt"), "other");
    EXPECT_EQ(fs::status(destination / "a.txt").permissions(), fs::perms(0750));
}

TEST(CopyDirectory, AFailedCopyLeavesTheOldFilesAndNoTemporary)
{
    TempFolder source, destination;
    write_file(source / "a.txt", "new a");
    write_file(source / "d", "a file where a folder stands");
    fs::create_directories(destination / "d");
    write_file(destination / "a.txt", "old a");
    EXPECT_FALSE(copy_directory(source.path().string(), destination.path().string()));
    for (fs::directory_iterator entry(destination.path()), end; entry != end; ++entry)
        EXPECT_FALSE(is_copy_temporary(entry->path().filename().string())) << entry->path();
    const std::string a = read_file(destination / "a.txt");
    EXPECT_TRUE(a == "old a" || a == "new a") << "whole, never cut: " << a;
    EXPECT_TRUE(fs::is_directory(destination / "d"));
}

TEST(CopyDirectory, TemporariesOfAKilledCopyGoWhenTheNextCopyEntersTheirFolder)
{
    const LogCapture log;
    TempFolder source, destination;
    fs::create_directories(source / "sub");
    write_file(source / "sub/b.txt", "b");
    fs::create_directories(destination / "sub");
    write_file(destination / "sub/.update-copy-0a1b2c3d.tmp", "cut");
    write_file(destination / "sub/.update-copy-0a1b2c3.tmp", "not a copy's");
    fs::create_symlink(destination / "sub/b.txt", destination.path() / ".update-copy-ffffffff.tmp");
    EXPECT_TRUE(copy_directory(source.path().string(), destination.path().string()));
    EXPECT_FALSE(fs::exists(destination / "sub/.update-copy-0a1b2c3d.tmp"));
    EXPECT_TRUE(fs::exists(destination / "sub/.update-copy-0a1b2c3.tmp"));
    EXPECT_TRUE(fs::is_symlink(destination / ".update-copy-ffffffff.tmp")) << "links stay";
    EXPECT_EQ(read_file(destination / "sub/b.txt"), "b");
    EXPECT_TRUE(log.contains("[WARNING]: Removed the temporary file of a copy that did not end:" +
                             (destination / "sub/.update-copy-0a1b2c3d.tmp")));
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheTemporaryFilesOfThatFile)
{
    const LogCapture log;
    TempFolder folder;
    const std::string path = folder / "items.json";
    write_file(path, "[]");
    const std::vector<std::string> stale = {"items.json.0a1b2c3d.tmp", "items.json.ffffffff.tmp"};
    const std::vector<std::string> kept = {"items.json.0a1b2c3.tmp", "items.json.0a1b2c3dd.tmp",
                                           "items.json.0a1b2c3g.tmp", "other.json.0a1b2c3d.tmp",
                                           "items.json.0a1b2c3d.txt"};
    for (const std::vector<std::string>* names : {&stale, &kept})
        for (const std::string& name : *names)
            write_file(folder / name, "x");
    remove_stale_temporaries(path);
    for (const std::string& name : stale)
        EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_TRUE(log.contains("[WARNING]: Removed the temporary file of a save that did not end:" +
                             (folder / stale[0])));
}

// Runs remove_files_in_tree in a child process without the right to remove files in
// one sub-folder (as an unprivileged user when the tests run as root); the child's
// exit status is its result, 2 when it could not drop its privileges.
int remove_as_unprivileged(const std::string& folder)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        ::_exit(remove_files_in_tree(folder) ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RemoveFilesInTree, AFailedRemovalInASubFolderIsReported)
{
    TempFolder folder;
    const fs::path top = folder.path() / "top";
    fs::create_directories(top / "locked");
    write_file((top / "locked" / "b.txt").string(), "b");
    write_file((top / "a.txt").string(), "a");
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(top.c_str(), 0777);
    ::chmod((top / "locked").c_str(), 0555);

    const int result = remove_as_unprivileged(top.string());
    ::chmod((top / "locked").c_str(), 0755);
    if (result == 2)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(result, 0) << "the failure must be reported";
    EXPECT_FALSE(fs::exists(top / "a.txt")) << "the walk goes on after a failure";
    EXPECT_TRUE(fs::exists(top / "locked" / "b.txt"));
}

TEST(ListFilesWithSuffix, ListsRegularFilesDirectlyInTheFolder)
{
    TempFolder folder;
    write_file(folder / "a.log", "");
    write_file(folder / "b.txt", "");
    fs::create_directory(folder.path() / "sub.log");
    write_file(folder / "sub.log/c.log", "");

    std::vector<std::string> files = {"kept"};
    list_files_with_suffix(folder.path().string(), files, ".log");
    EXPECT_EQ(files, (std::vector<std::string>{"kept", folder / "a.log"}));

    files.clear();
    list_files_with_suffix(folder.path().string(), files);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{folder / "a.log", folder / "b.txt"}));

    files.clear();
    list_files_with_suffix(folder / "missing", files);
    EXPECT_TRUE(files.empty());
}

// Points the system's temporary directory at a folder of the test.
class TempDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* previous = std::getenv("TMPDIR");
        had_tmpdir_ = previous != nullptr;
        if (had_tmpdir_)
            previous_tmpdir_ = previous;
        ::setenv("TMPDIR", root_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (had_tmpdir_)
            ::setenv("TMPDIR", previous_tmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // A "LOCK" that cannot be opened for writing, whoever runs the test: a folder.
    void block(const std::string& name) { fs::create_directories(root_.path() / name / "LOCK"); }

    TempFolder root_;
    bool had_tmpdir_ = false;
    std::string previous_tmpdir_;
};

TEST_F(TempDirectoryTest, MakeTempFolderCreatesItWithItsParents)
{
    std::string path;
    EXPECT_TRUE(make_temp_folder("a/b", path));
    EXPECT_EQ(path, root_ / "a/b");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(make_temp_folder("a/b", path));

    write_file(root_ / "file", "");
    EXPECT_FALSE(make_temp_folder("file", path));
}

TEST_F(TempDirectoryTest, GetTempFolderMovesOnWhileTheLockIsHeld)
{
    std::string path;
    EXPECT_TRUE(get_temp_folder("free", path));
    EXPECT_EQ(path, root_ / "free");

    write_file(root_ / "free/LOCK", "content");
    EXPECT_TRUE(get_temp_folder("free", path));
    EXPECT_EQ(path, root_ / "free");
    EXPECT_EQ(read_file(root_ / "free/LOCK"), "");

    block("cache");
    EXPECT_TRUE(get_temp_folder("cache", path));
    EXPECT_EQ(path, root_ / "cache_1");

    block("cache_3");
    block("cache_4");
    EXPECT_TRUE(get_temp_folder("cache_3", path));
    EXPECT_EQ(path, root_ / "cache_5");

    block("my_cache");
    EXPECT_THROW(get_temp_folder("my_cache", path), boost::bad_lexical_cast);
}

} // namespace
