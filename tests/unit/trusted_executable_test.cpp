/*
 * Builds a small tree holding one shell script, changes the mode, owner or links of parts of it,
 * and compares the exact reason that the three path checks give. An empty reason stands for a path
 * that passes, so each expectation reads as a path and its text. Googletest makes a new fixture,
 * and so a new tree, for each test; the table tests share theirs between rows and must put mode
 * and owner back after each one. Tests that need a second user run only as root and are skipped
 * otherwise.
 */
#include "test_support.hpp"
#include "util/TrustedExecutable.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

using orvantis::is_trusted_executable;
using orvantis::is_trusted_folder;
using orvantis::is_work_folder;
using test_support::TempFolder;
using test_support::write_file;
namespace fs = boost::filesystem;

namespace {

// A folder of the test's own below the system's temporary folder (root-owned and sticky
// in the usual set-up), holding an executable.
class TrustedExecutable : public ::testing::Test {
protected:
    // Mode 0755 leaves group and others without the write bit, so the untouched tree passes and a
    // refusal comes from what the test itself changed.
    void SetUp() override
    {
        ::chmod(folder_.path().c_str(), 0755);
        fs::create_directory(folder_.path() / "bin");
        write_file(program(), "#!/bin/sh\n");
        ::chmod(program().c_str(), 0755);
    }
    std::string program() const { return folder_ / "bin/program"; }
    // The reason is_trusted_executable gives for path, "" when it passes.
    std::string refusal(const std::string& path) const
    {
        // The return value decides, not the text: whatever the check leaves in reason on a pass is
        // dropped.
        std::string reason;
        return is_trusted_executable(path, reason) ? std::string() : reason;
    }

    // The reason is_trusted_folder gives for path, "" when it passes.
    std::string folder_refusal(const std::string& path) const
    {
        std::string reason;
        return is_trusted_folder(path, reason) ? std::string() : reason;
    }

    // The reason is_work_folder gives for path, "" when it passes.
    std::string work_refusal(const std::string& path) const
    {
        std::string reason;
        return is_work_folder(path, reason) ? std::string() : reason;
    }

    // Joining with a slash gives text, so a test can write a path and the message that follows it
    // as one string.
    TempFolder folder_;
};

TEST_F(TrustedExecutable, AnExecutableOfTheDaemonsUserInClosedFoldersPasses)
{
    EXPECT_EQ(refusal(program()), "");
    // Goes into bin, back up and into bin again, so dot parts must be resolved on the way and not
    // refused.
    EXPECT_EQ(refusal(folder_ / "bin/../bin/./program"), "");
}

TEST_F(TrustedExecutable, WhatOthersCanWriteOnTheWayIsRefused)
{
    // Each row loosens one part of the path to the same program; failing is the part that the
    // reason must name, which need not be the program.
    const struct {
        const char* name;
        std::string path; // given mode 0777 or 0775
        mode_t mode;
        std::string failing;
    } cases[] = {
        {"world-writable folder", folder_ / "bin", 0777, folder_ / "bin"},
        {"group-writable folder", folder_ / "bin", 0775, folder_ / "bin"},
        {"world-writable folder above", folder_.path().string(), 0777, folder_.path().string()},
        {"sticky folder not owned by root", folder_ / "bin", 01777, folder_ / "bin"},
        {"group-writable file", program(), 0775, program()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before;
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ::chmod(c.path.c_str(), c.mode);
        // The reason is taken while the mode is loosened and compared once it is restored. The
        // mask 07777 keeps the permission and sticky bits of st_mode and drops the file type.
        const std::string reason = refusal(program());
        ::chmod(c.path.c_str(), before.st_mode & 07777);
        // Run as root, the test's folder belongs to root, so mode 01777 falls under the exception
        // for sticky folders and the row turns into a pass.
        if (std::string(c.name) == "sticky folder not owned by root" && ::geteuid() == 0)
            EXPECT_EQ(reason, "") << "a root-owned sticky folder passes";
        else
            EXPECT_EQ(reason, c.failing + ": writable by group or others");
    }
}

TEST_F(TrustedExecutable, LinksAreFollowedAndWhereTheyLeadIsChecked)
{
    TempFolder open;
    ::chmod(open.path().c_str(), 0777);
    write_file(open / "program", "#!/bin/sh\n");
    ::chmod((open / "program").c_str(), 0755);
    // The link itself lies in a closed folder and the file behind it has mode 0755; the open
    // folder between them is what must be found.
    fs::create_symlink(open / "program", folder_.path() / "bin/to-open");
    // A relative target counts from the link's own folder, so this one leads to bin/program.
    fs::create_symlink("program", folder_.path() / "bin/relative");
    fs::create_symlink(folder_ / "bin", folder_.path() / "bin-link");
    EXPECT_EQ(refusal(folder_ / "bin/to-open"),
              open.path().string() + ": writable by group or others");
    EXPECT_EQ(refusal(folder_ / "bin/relative"), "");
    EXPECT_EQ(refusal(folder_ / "bin-link/program"), "");
    // The link names itself, so following it has to stop at a limit and give a reason instead of
    // going round for good.
    fs::create_symlink("loop", folder_.path() / "bin/loop");
    EXPECT_EQ(refusal(folder_ / "bin/loop"), folder_ / "bin/loop: too many symbolic links");
}

TEST_F(TrustedExecutable, OnlyAnAbsolutePathToARegularFileThatExistsPasses)
{
    EXPECT_EQ(refusal("bin/program"), "bin/program: not an absolute path");
    // The path is put before the text, so an empty path leaves a message that starts with the
    // colon.
    EXPECT_EQ(refusal(""), ": not an absolute path");
    EXPECT_EQ(refusal(folder_ / "bin"), folder_ / "bin: not a regular file");
    EXPECT_EQ(refusal(folder_ / "bin/missing"), folder_ / "bin/missing: No such file or directory");
    // The reason names the part that should have been a folder, not the whole path asked for.
    EXPECT_EQ(refusal(program() + "/below"), program() + ": not a folder");
}

TEST_F(TrustedExecutable, AnotherUsersFileIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    // 65534 serves as an id that differs from the 0 the test runs under; the mode stays 0755, so
    // ownership alone causes the refusal.
    ASSERT_EQ(::chown(program().c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal(program()), program() + ": owned by another user");
}

TEST_F(TrustedExecutable, AFolderIsCheckedTheSameWayAndMustBeAFolder)
{
    fs::create_symlink("bin", folder_.path() / "bin-link");
    EXPECT_EQ(folder_refusal(folder_ / "bin"), "");
    EXPECT_EQ(folder_refusal(folder_ / "bin-link"), "");
    EXPECT_EQ(folder_refusal(folder_ / "bin/.."), "");
    EXPECT_EQ(folder_refusal("/"), "");
    EXPECT_EQ(folder_refusal(program()), program() + ": not a folder");
    EXPECT_EQ(folder_refusal("bin"), "bin: not an absolute path");
    EXPECT_EQ(folder_refusal(folder_ / "missing"), folder_ / "missing: No such file or directory");
    ::chmod((folder_ / "bin").c_str(), 0777);
    // The reason names the folder that the link leads to, not the link.
    EXPECT_EQ(folder_refusal(folder_ / "bin-link"), folder_ / "bin: writable by group or others");
    // bin still has mode 0777 here, yet its parent passes: the check looks at the folder and those
    // above it.
    EXPECT_EQ(folder_refusal(folder_.path().string()), "") << "what lies below does not count";
}

TEST_F(TrustedExecutable, AWorkFolderCanBeWrittenByNobodyButRootAndTheDaemonsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the folders must be root's, or another user's";
    const std::string bin = folder_ / "bin";
    const std::string above = folder_.path().string();
    // Both checks are asked about bin in every row. They differ in one: a sticky folder of root
    // open to all is good enough to start from but not to work in. The same mode on the folder
    // above passes both.
    const struct {
        const char* name;
        std::string path; // given mode and owner
        mode_t mode;
        uid_t owner;
        std::string work;  // is_work_folder's reason for bin
        std::string start; // is_trusted_folder's
    } cases[] = {
        {"closed", bin, 0755, 0, "", ""},
        {"closed, sticky", bin, 01755, 0, "", ""},
        {"sticky and open to all, of root", bin, 01777, 0, bin + ": writable by group or others",
         ""},
        {"open to all", bin, 0777, 0, bin + ": writable by group or others",
         bin + ": writable by group or others"},
        {"open to its group", bin, 0770, 0, bin + ": writable by group or others",
         bin + ": writable by group or others"},
        {"of another user", bin, 0755, 65534, bin + ": owned by another user",
         bin + ": owned by another user"},
        {"sticky, of another user", bin, 01777, 65534, bin + ": owned by another user",
         bin + ": owned by another user"},
        {"below a sticky folder of root", above, 01777, 0, "", ""},
        {"below a folder open to all", above, 0777, 0, above + ": writable by group or others",
         above + ": writable by group or others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before;
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ::chmod(c.path.c_str(), c.mode);
        // Run as root, the tree is root's already, so rows with owner 0 need no chown.
        if (c.owner != 0) {
            ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
        }
        const std::string work = work_refusal(bin);
        const std::string start = folder_refusal(bin);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
        }
        ::chmod(c.path.c_str(), before.st_mode & 07777);
        EXPECT_EQ(work, c.work);
        EXPECT_EQ(start, c.start);
    }
    fs::create_symlink("bin", folder_.path() / "bin-link");
    EXPECT_EQ(work_refusal(folder_ / "bin-link"), "") << "a link is followed and checked";
    EXPECT_EQ(work_refusal(program()), program() + ": not a folder");
}

} // namespace
