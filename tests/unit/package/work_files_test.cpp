// Where the work files that earlier updates left are removed, and when an update may
// begin with what is left in "temp".
#include "package/WorkFiles.hpp"
#include "test_support.hpp"
#include "util/FileUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

using test_support::LogCapture;
using test_support::TempFolder;
using test_support::write_file;
namespace fs = boost::filesystem;

namespace {

// What an update killed half-way leaves beside its program.
const char* const LEFT[] = {"1700000000.tmp", ".update-copy-0a1b2c3d.tmp", "temp/lib/half.so"};

// Program folders below a folder closed to others.
class WorkFilesBed : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(root_.path().c_str(), 0755); }
    // The folder name (given mode) with what a killed update left in it; its program's
    // path, an executable of the given mode unless mode is 0.
    std::string program(const std::string& name, mode_t folder_mode, mode_t program_mode)
    {
        const std::string folder = root_ / name;
        fs::create_directories(folder + "/temp/lib");
        ::chmod(folder.c_str(), folder_mode);
        for (const char* left : LEFT)
            write_file(folder + "/" + left, "left");
        const std::string host = folder + "/app";
        if (program_mode != 0) {
            write_file(host, "#!/bin/sh\n");
            ::chmod(host.c_str(), program_mode);
        }
        return host;
    }
    std::size_t left_beside(const std::string& host) const
    {
        std::size_t count = 0;
        for (const char* left : LEFT)
            count += fs::exists(orvantis::update::program_folder(host) + "/" + left) ? 1 : 0;
        return count;
    }

    TempFolder root_;
};

TEST_F(WorkFilesBed, AreRemovedOnlyBesideAnExecutableThatPassesTheCheckOfAStartInAClosedFolder)
{
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        mode_t folder_mode;
        mode_t program_mode;
        uid_t temp_owner;
        std::size_t left;
        const char* why; // the end of the line that says why nothing was removed
    } cases[] = {
        {"not-there-yet", 0755, 0, 0, 3, nullptr},
        {"folder-open-to-others", 0777, 0755, 0, 3,
         "folder-open-to-others: writable by group or others"},
        {"sticky-folder-open-to-others", 01777, 0755, 0, 3,
         "sticky-folder-open-to-others: writable by group or others"},
        {"temp-of-another-user", 0755, 0755, 65534, 3,
         "temp-of-another-user/temp: owned by another user"},
        {"program-open-to-others", 0755, 0777, 0, 3,
         "program-open-to-others/app: writable by group or others"},
        {"trusted", 0755, 0755, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.folder_mode & S_ISVTX || c.temp_owner != 0) && !root)
            continue; // a sticky folder of root, a folder of another user
        const LogCapture log;
        const std::string host = program(c.name, c.folder_mode, c.program_mode);
        const std::string temp = root_ / c.name + "/temp";
        if (c.temp_owner != 0) {
            ASSERT_EQ(::chown(temp.c_str(), c.temp_owner, c.temp_owner), 0);
        }
        orvantis::update::remove_stale_work_files_beside(host);
        EXPECT_EQ(left_beside(host), c.left);
        EXPECT_TRUE(fs::is_directory(temp + "/lib"));
        if (c.why)
            EXPECT_TRUE(log.contains("[WARNING]: Work files of updates are not removed beside:" +
                                     host + ",info:" + (root_ / c.why) + "\n"))
                << log.text();
        else
            EXPECT_FALSE(log.contains("are not removed")) << log.text();
    }
}

TEST_F(WorkFilesBed, AnUpdateBeginsOnlyWhenTempHoldsNothingButFolders)
{
    const LogCapture log;
    const std::string trusted = program("trusted", 0755, 0755);
    EXPECT_TRUE(orvantis::update::clear_for_update(trusted));
    EXPECT_EQ(left_beside(trusted), 0u);

    const std::string missing = program("not-there-yet", 0755, 0);
    const std::string half = root_ / "not-there-yet/temp/lib/half.so";
    EXPECT_FALSE(orvantis::update::clear_for_update(missing));
    EXPECT_TRUE(log.contains("[ERROR]: Auto update failed,what an earlier update left is not "
                             "removed:" +
                             half + ",the program is not safe to run:" + missing +
                             ": No such file or directory\n"))
        << log.text();
    EXPECT_EQ(left_beside(missing), 3u);
    fs::remove(half);
    EXPECT_TRUE(orvantis::update::clear_for_update(missing)) << "folders may stay";

    // Below what the clean-up reaches, a file stays whatever it does.
    std::string deep = root_ / "trusted/temp";
    for (int level = 0; level <= orvantis::FOLDER_DEPTH_LIMIT; ++level)
        deep += "/d";
    fs::create_directories(deep);
    write_file(deep + "/far.txt", "far");
    EXPECT_FALSE(orvantis::update::clear_for_update(trusted));
    EXPECT_TRUE(log.contains("[ERROR]: List folder failed:\"" + deep + "\""));
    EXPECT_TRUE(log.contains("[ERROR]: Auto update failed,what an earlier update left could not "
                             "be removed:" +
                             deep + ": nested more than 64 folders deep\n"))
        << log.text();

    // No "temp", or one that is no real folder: the update itself refuses the latter.
    const std::string bare = root_ / "bare/app";
    fs::create_directories(root_ / "bare");
    EXPECT_TRUE(orvantis::update::clear_for_update(bare));
    fs::create_directory_symlink(root_ / "not-there-yet/temp", root_ / "bare/temp");
    write_file(root_ / "not-there-yet/temp/x.txt", "x");
    EXPECT_TRUE(orvantis::update::clear_for_update(bare));
    EXPECT_TRUE(fs::exists(root_ / "not-there-yet/temp/x.txt"));
}

} // namespace
