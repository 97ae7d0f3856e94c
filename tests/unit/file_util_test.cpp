/*
 * Exercises the helpers that copy, empty and search folder trees, clear left-over temporary files
 * and choose temporary folders, using real files and links on disk. Fixtures build the trees in
 * temporary folders, and each test calls a helper and then checks its result, what is on disk and
 * often the captured log text. Several trees link to a second folder outside them, so a walk that
 * wrongly followed a link would show up as a change there. Tests that need a low descriptor limit
 * or fewer rights run the walk in a forked child and read its result from the exit status, which
 * leaves the test process itself unchanged.
 */
#include "test_support.hpp"
#include "util/FileUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include <sys/resource.h>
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

// Looks at the link itself and compares its stored text without resolving it, so it works for
// dangling links, and "../data" does not match the absolute path of the same folder. The symlink
// check comes first because read_symlink throws on anything that is not a link.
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
        // Stored as the bare text "a.txt", which the system resolves from the folder holding the
        // link. A copy must keep that text rather than turn it into an absolute path.
        fs::create_symlink("a.txt", tree_.path() / "relative_link");
        fs::create_symlink(tree_ / "nothing", tree_.path() / "dangling");
        // Seen from "sub", ".." is the top of the tree, so a walk that followed this link would
        // enter the same folders again and again.
        fs::create_symlink("..", tree_.path() / "sub" / "loop");
    }

    TempFolder tree_;
    TempFolder outside_;
};

TEST_F(TreeTest, RemoveFilesInTreeKeepsFoldersAndNeverFollowsLinks)
{
    EXPECT_TRUE(remove_files_in_tree(tree_.path().string()));

    // symlink_status is needed here: a plain exists() follows links and would report "dangling" as
    // gone even if the link were still in place.
    for (const char* gone : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "link_file", "sub/link_dir",
                             "relative_link", "dangling", "sub/loop"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / gone))) << gone;
    EXPECT_TRUE(fs::is_directory(tree_ / "sub/deeper"));
    // Both "link_file" and "sub/link_dir" lead to this file, so its survival shows that the links
    // were removed and not what they point to.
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
    // The source has no file of this name. The copy merges into an existing folder, so files it
    // does not know must stay.
    write_file(destination / "sub/kept.txt", "kept");
    // The source's "a.txt" is a plain file. Opening the destination's "a.txt" for writing would
    // follow this link and overwrite "victim.txt", so the link itself has to be replaced.
    fs::create_symlink(destination / "victim.txt", destination.path() / "a.txt");
    fs::create_symlink(outside_.path(), destination.path() / "deeper_elsewhere");
    // The opposite case: the source has a link under this name, and it must take the place of the
    // plain file.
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

TEST_F(TreeTest, CopyDirectoryGoesThroughALinkToAFolderThatOnlyItsOwnUserCanChange)
{
    TempFolder destination;
    // In the source "sub" is a real folder. Its contents are therefore merged into outside_
    // through this link, and the link is not replaced by a folder.
    fs::create_symlink(outside_.path(), destination.path() / "sub");
    EXPECT_TRUE(copy_directory(tree_.path().string(), destination.path().string()));
    EXPECT_TRUE(is_link_to(destination / "sub", outside_.path().string()));
    EXPECT_EQ(read_file(outside_ / "b.txt"), "b");
    EXPECT_EQ(read_file(outside_ / "deeper/c.txt"), "c");
    EXPECT_EQ(read_file(outside_ / "x.txt"), "x");
}

// A program folder "prog" beside a folder "data" that holds its database, reached from
// the program folder through the link "prog/data -> ../data"; a package with a file in
// "data" and one in a folder below it.
class ProgramLinkTest : public ::testing::Test {
protected:
    // The mode of root_ is set explicitly because a link is refused when a folder on its way is
    // writable by group or others. The test that expects success must not depend on the mode the
    // folder was created with.
    void SetUp() override
    {
        ::chmod(root_.path().c_str(), 0755);
        fs::create_directories(root_ / "prog");
        fs::create_directories(root_ / "data");
        write_file(root_ / "data/db.sqlite", "database");
        fs::create_directories(package_ / "data/conf.d");
        write_file(package_ / "data/default.conf", "new conf");
        write_file(package_ / "data/conf.d/extra.conf", "extra");
        write_file(package_ / "app.txt", "app");
    }
    // Points prog/data at target and copies the package over prog.
    bool copy_with_link(const std::string& target)
    {
        // Creating a link fails if the name is taken, so a test that calls this more than once
        // must first remove the link of the previous round.
        fs::create_symlink(target, root_.path() / "prog/data");
        return copy_directory(package_.path().string(), root_ / "prog");
    }

    TempFolder root_;
    TempFolder package_;
};

TEST_F(ProgramLinkTest, ALinkToATrustedFolderIsGoneThroughAndStaysALink)
{
    EXPECT_TRUE(copy_with_link("../data"));
    EXPECT_TRUE(is_link_to(root_ / "prog/data", "../data"));
    // The package holds no "db.sqlite", so the database must outlive the merge into the folder it
    // shares with the new files.
    EXPECT_EQ(read_file(root_ / "data/db.sqlite"), "database");
    EXPECT_EQ(read_file(root_ / "data/default.conf"), "new conf");
    EXPECT_EQ(read_file(root_ / "data/conf.d/extra.conf"), "extra");
    EXPECT_EQ(read_file(root_ / "prog/app.txt"), "app");
}

TEST_F(ProgramLinkTest, ALinkThatOthersCouldLeadElsewhereFailsTheCopyAndNothingGoesThroughIt)
{
    // Only "open" is given mode 0777 below, not "inner". The second case leads to "inner" and
    // still expects "open" as the reason, which shows that every folder on the way counts and not
    // just the last one.
    fs::create_directories(root_ / "open/inner");
    ::chmod((root_ / "open").c_str(), 0777);
    write_file(root_ / "file.txt", "a file");
    const struct {
        const char* name;
        std::string target;
        std::string reason;
    } cases[] = {
        {"a folder others can write", root_ / "open", root_ / "open: writable by group or others"},
        {"a folder on the way others can write", "../open/inner",
         root_ / "open: writable by group or others"},
        {"nothing", "../missing", root_ / "missing: No such file or directory"},
        {"a file", "../file.txt", root_ / "file.txt: not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each round, so a message logged for an earlier case cannot satisfy
        // the check of a later one.
        const LogCapture log;
        EXPECT_FALSE(copy_with_link(c.target));
        // The reason names the resolved path even for a relative target: "../missing" is reported
        // as the path of "missing" under root_.
        EXPECT_TRUE(log.contains("[ERROR]: copy failed,will not write through the link:\"" +
                                 (root_ / "prog/data") + "\",info:" + c.reason + "\n"))
            << log.text();
        EXPECT_TRUE(is_link_to(root_ / "prog/data", c.target));
        for (const char* folder : {"open", "open/inner", "data"})
            EXPECT_FALSE(fs::exists(root_ / folder + "/default.conf")) << folder;
        // A link to nothing must not lead the copy to create the missing folder.
        EXPECT_FALSE(fs::exists(root_ / "missing"));
        EXPECT_EQ(read_file(root_ / "file.txt"), "a file");
        // Removes the link and not its target, which frees the name for the next round.
        fs::remove(root_ / "prog/data");
    }
}

// A chain of count folders "d" below top, created with it.
std::string nested(const std::string& top, int count)
{
    std::string path = top;
    for (int level = 0; level < count; ++level)
        path += "/d";
    fs::create_directories(path);
    return path;
}

TEST(FolderDepth, TheWalksGoSixtyFourFoldersDeepAndNoDeeper)
{
    const LogCapture log;
    TempFolder folder;
    // The top folder is not counted: "fits" with exactly FOLDER_DEPTH_LIMIT folders below it is
    // still accepted, and one more, as in "deep", is not.
    const std::string deepest = nested(folder / "fits", FOLDER_DEPTH_LIMIT);
    std::string left;
    // On failure "left" receives the path that spoiled the answer, so it is streamed here to
    // explain an unexpected false.
    EXPECT_TRUE(holds_only_folders(folder / "fits", left)) << left;
    write_file(deepest + "/f.txt", "f");
    EXPECT_FALSE(holds_only_folders(folder / "fits", left));
    EXPECT_EQ(left, deepest + "/f.txt");
    EXPECT_TRUE(copy_directory(folder / "fits", folder / "copy"));
    // Cutting the length of the top path off "deepest" leaves just the "/d/d..." part, which is
    // then appended to the copy's top to find the same file there.
    EXPECT_EQ(read_file(folder / "copy" + deepest.substr((folder / "fits").size()) + "/f.txt"),
              "f");
    EXPECT_TRUE(remove_files_in_tree(folder / "fits"));
    EXPECT_FALSE(fs::exists(deepest + "/f.txt"));
    EXPECT_TRUE(holds_only_folders(folder / "fits", left)) << left;

    const std::string too_deep = nested(folder / "deep", FOLDER_DEPTH_LIMIT + 1);
    write_file(folder / "deep/d/near.txt", "near");
    write_file(too_deep + "/far.txt", "far");
    // The result is false because of the one folder that is too deep, yet files above it are still
    // removed. A false result therefore does not mean that nothing was changed.
    EXPECT_FALSE(remove_files_in_tree(folder / "deep"));
    EXPECT_FALSE(fs::exists(folder / "deep/d/near.txt")) << "the walk goes on";
    EXPECT_TRUE(fs::exists(too_deep + "/far.txt"));
    EXPECT_TRUE(log.contains("[ERROR]: List folder failed:\"" + too_deep +
                             "\",info:nested more than 64 folders deep\n"))
        << log.text();
    EXPECT_FALSE(holds_only_folders(folder / "deep", left));
    EXPECT_EQ(left, too_deep + ": nested more than 64 folders deep");
    EXPECT_FALSE(copy_directory(folder / "deep", folder / "deep-copy"));
    // The copy names the destination path of the folder that is too deep, while the removal above
    // names the path in the tree it walks.
    EXPECT_TRUE(log.contains("[ERROR]: copy failed:" + (folder / "deep-copy") +
                             too_deep.substr((folder / "deep").size()) +
                             ": nested more than 64 folders deep\n"))
        << log.text();

    // "fits" holds nothing but folders since its file was removed above, so this link is the only
    // thing that can make the next check fail.
    fs::create_symlink(folder / "fits", folder.path() / "fits/link");
    EXPECT_FALSE(holds_only_folders(folder / "fits", left)) << "a link is no folder";
    EXPECT_EQ(left, folder / "fits/link");
    // The link leads to a folder, but given as the top it is refused as well.
    EXPECT_FALSE(holds_only_folders(folder / "fits/link", left)) << "never followed";
}

TEST(CopyDirectory, FailuresAreLoggedAndReported)
{
    const LogCapture log;
    TempFolder folder;
    EXPECT_FALSE(copy_directory(folder / "missing", folder / "copy"));
    // The message is matched letter for letter, including its spelling, so a change to the logged
    // text has to be made here too.
    EXPECT_TRUE(log.contains("[ERROR]: copy filed,due to source dir not exist:\"" +
                             (folder / "missing") + "\"\n"));

    write_file(folder / "file", "f");
    EXPECT_FALSE(copy_directory(folder / "file", folder / "copy"));

    // Only the last folder of the destination path may be created. "no" does not exist, so
    // creating "no/parent" fails, and "no" must not appear as a side effect.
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
    // The source has a folder "sub" where the destination has a file. Links and files in the way
    // of a file are replaced, but a file in the way of a folder stops the copy.
    write_file(destination / "sub", "a file");
    EXPECT_FALSE(copy_directory(source.path().string(), destination.path().string()));
    EXPECT_TRUE(log.contains("[ERROR]: copy failed:"));
}

// Runs walk in a child process that may open only spare descriptors more than it has
// open; the child's exit status is 1 when walk gave true.
int run_with_spare_descriptors(int spare, const std::function<bool()>& walk)
{
    // The limit is lowered in a child because it applies to a whole process and would hamper the
    // later tests. The child leaves through _exit, so it runs neither the destructors nor the exit
    // handlers it inherited from the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        std::set<int> open;
        for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
            open.insert(std::atoi(it->path().filename().c_str()));
        // New descriptors take the lowest free numbers below the limit.
        rlim_t limit = 0;
        // Counts up from descriptor 0 until enough unused numbers lie below the limit. With 0, 1
        // and 2 open and spare 2, numbers 3 and 4 are counted and the loop ends with limit 5. Gaps
        // between open descriptors count as free too.
        for (int free = 0; free < spare; ++limit)
            free += open.count(static_cast<int>(limit)) ? 0 : 1;
        const rlimit limits = {limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
            ::_exit(2);
        ::_exit(walk() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1 and one that could not set the limit gives 2, so neither
    // can be mistaken for the 1 of a successful walk.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderDepth, TheWalksOfTheDeepestTreeNeedAboutTwoDescriptorsAFolder)
{
#ifdef ORV_ADDRESS_SANITIZER
    // The sanitizers' own checks take descriptors (a pipe to probe memory).
    GTEST_SKIP() << "not with the sanitizers";
#endif
    TempFolder folder;
    std::string deepest; // the path below the top, one level past the last at the end
    // Runs once more than the limit so that the top and each folder below it get a file. The path
    // grows after each round, so it ends one "/d" longer than the deepest folder made.
    for (int depth = 0; depth <= FOLDER_DEPTH_LIMIT; ++depth, deepest += "/d") {
        fs::create_directories(folder / "tree" + deepest);
        write_file(folder / "tree" + deepest + "/f.txt", "f");
    }
    // With a limit of 64 this gives 152. The top and 64 folders at two descriptors each take 130,
    // and the remainder is headroom for whatever else the walk opens.
    const int spare = 2 * FOLDER_DEPTH_LIMIT + 24;
    EXPECT_EQ(run_with_spare_descriptors(
                  spare, [&] { return copy_directory(folder / "tree", folder / "copy"); }),
              1);
    // substr(2) drops one "/d", which takes the path back to the deepest folder that exists.
    EXPECT_EQ(read_file(folder / "copy" + deepest.substr(2) + "/f.txt"), "f");
    // Memory changed in the child is lost, but its work on disk is not, so the removal can be
    // checked from this process afterwards.
    EXPECT_EQ(
        run_with_spare_descriptors(spare, [&] { return remove_files_in_tree(folder / "copy"); }),
        1);
    std::string left;
    EXPECT_TRUE(holds_only_folders(folder / "copy", left)) << left;
}

TEST(RemoveFile, RemovesFilesAndReportsRealFailures)
{
    TempFolder folder;
    write_file(folder / "f", "f");
    EXPECT_TRUE(remove_file(folder / "f"));
    EXPECT_FALSE(fs::exists(folder / "f"));
    // A file that is already absent counts as removed, so callers need not check for it first.
    EXPECT_TRUE(remove_file(folder / "never-was"));
    fs::create_directories(folder.path() / "full" / "child");
    // A folder that still has contents is a real failure, while the empty folder in the next check
    // is accepted.
    EXPECT_FALSE(remove_file(folder / "full"));
    EXPECT_TRUE(remove_file(folder / "full/child"));
}

TEST(RemoveFilesInTree, AMissingFolderIsAFailure)
{
    const LogCapture log;
    TempFolder folder;
    // Unlike remove_file, which accepts a missing file, the walk reports a missing top folder as
    // an error.
    EXPECT_FALSE(remove_files_in_tree(folder / "missing"));
    EXPECT_TRUE(log.contains("[ERROR]: List folder failed:"));
}

TEST(RemoveFilesInTree, ALinkGivenAsTheFolderIsRefusedAndNotFollowed)
{
    const LogCapture log;
    TempFolder folder, elsewhere;
    write_file(elsewhere / "precious.txt", "p");
    // Links inside a tree are removed as entries, but a link given as the top is refused outright,
    // so the files it leads to stay untouched.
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
    // Both names shared one file before the copy. "a.txt" now has the new content while
    // "other.txt" keeps the old, which is possible only if the name was pointed at a new file. The
    // source's mode 0750 must come along with it.
    EXPECT_EQ(read_file(destination / "a.txt"), "new");
    EXPECT_EQ(read_file(elsewhere / "other.txt"), "other");
    EXPECT_EQ(fs::status(destination / "a.txt").permissions(), fs::perms(0750));
}

TEST(CopyDirectory, AFailedCopyLeavesTheOldFilesAndNoTemporary)
{
    TempFolder source, destination;
    write_file(source / "a.txt", "new a");
    // A file cannot take the place of the folder "d", which makes the copy fail part of the way
    // through.
    write_file(source / "d", "a file where a folder stands");
    fs::create_directories(destination / "d");
    write_file(destination / "a.txt", "old a");
    EXPECT_FALSE(copy_directory(source.path().string(), destination.path().string()));
    for (fs::directory_iterator entry(destination.path()), end; entry != end; ++entry)
        EXPECT_FALSE(is_copy_temporary(entry->path().filename().string())) << entry->path();
    // The order in which a folder is listed is not fixed, so "a.txt" may be handled before or
    // after the failure at "d". Either content is right as long as it is complete.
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
    // Eight hexadecimal digits between the prefix and ".tmp" mark a copy's temporary file. The
    // next name has only seven and must be left alone.
    write_file(destination / "sub/.update-copy-0a1b2c3d.tmp", "cut");
    write_file(destination / "sub/.update-copy-0a1b2c3.tmp", "not a copy's");
    // The name fits the pattern, but a link is not a file made by a copy, so the clean-up must
    // pass over it.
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
    // Each name breaks the pattern in one way: seven digits, nine digits, a "g" that is not
    // hexadecimal, another file's name, and a different ending.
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
        // The group is changed first because a process that has given up root may no longer change
        // it. When the tests do not run as root, both calls are skipped and the current user's
        // rights apply.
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
    // Removing a file needs write permission on its folder, not on the file. The modes set below
    // let the child pass through the outer folder and remove "a.txt" from "top", while "locked"
    // can be listed but not changed.
    write_file((top / "locked" / "b.txt").string(), "b");
    write_file((top / "a.txt").string(), "a");
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(top.c_str(), 0777);
    ::chmod((top / "locked").c_str(), 0555);

    // The mode of "locked" is restored straight after the child ends and before any check or skip,
    // so that its contents can be removed again when the test is over.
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
    // The folder's own name ends in ".log", but it is not a regular file, and "c.log" inside it
    // lies one level too deep. Neither may be listed.
    fs::create_directory(folder.path() / "sub.log");
    write_file(folder / "sub.log/c.log", "");

    // An entry put in beforehand shows that results are appended, so a caller who wants only new
    // results has to clear the vector first.
    std::vector<std::string> files = {"kept"};
    list_files_with_suffix(folder.path().string(), files, ".log");
    EXPECT_EQ(files, (std::vector<std::string>{"kept", folder / "a.log"}));

    files.clear();
    list_files_with_suffix(folder.path().string(), files);
    // Folder listings come in no fixed order, so the result is sorted before it is compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{folder / "a.log", folder / "b.txt"}));

    files.clear();
    // A missing folder gives an empty result and does not throw.
    list_files_with_suffix(folder / "missing", files);
    EXPECT_TRUE(files.empty());
}

// Points the system's temporary directory at a folder of the test.
class TempDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may no longer be valid once the variable is changed.
        const char* previous = std::getenv("TMPDIR");
        had_tmpdir_ = previous != nullptr;
        if (had_tmpdir_)
            previous_tmpdir_ = previous;
        ::setenv("TMPDIR", root_.path().c_str(), 1);
    }
    // Restores the variable for the tests that follow in this process. A variable that was not set
    // is removed again, since setting it to empty would not be the same state.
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
    // Asking again for a folder that already exists succeeds, whereas a plain file of that name,
    // as below, is a failure.
    EXPECT_TRUE(make_temp_folder("a/b", path));

    write_file(root_ / "file", "");
    EXPECT_FALSE(make_temp_folder("file", path));
}

TEST_F(TempDirectoryTest, GetTempFolderMovesOnWhileTheLockIsHeld)
{
    std::string path;
    EXPECT_TRUE(get_temp_folder("free", path));
    EXPECT_EQ(path, root_ / "free");

    // A "LOCK" left on disk does not make the folder count as taken. The same folder is returned,
    // and the file is empty afterwards because taking the lock cuts its content.
    write_file(root_ / "free/LOCK", "content");
    EXPECT_TRUE(get_temp_folder("free", path));
    EXPECT_EQ(path, root_ / "free");
    EXPECT_EQ(read_file(root_ / "free/LOCK"), "");

    // "cache" has no number at its end, so the first alternative tried is "cache_1".
    block("cache");
    EXPECT_TRUE(get_temp_folder("cache", path));
    EXPECT_EQ(path, root_ / "cache_1");

    // A number after the underscore is counted up and not extended: "cache_3" and "cache_4" are
    // blocked, so the search ends at "cache_5" and not at "cache_3_1".
    block("cache_3");
    block("cache_4");
    EXPECT_TRUE(get_temp_folder("cache_3", path));
    EXPECT_EQ(path, root_ / "cache_5");

    // The text after the underscore is taken as a number when the search has to move on. "cache"
    // is not one, and the conversion error reaches the caller as an exception instead of a false
    // result.
    block("my_cache");
    EXPECT_THROW(get_temp_folder("my_cache", path), boost::bad_lexical_cast);
}

} // namespace
