/*
 * Builds small zip archives, unpacks them into temporary folders and checks the result returned,
 * the text printed and the files left on disk. Most cases go through the fixture: archive() writes
 * a list of entries to a file below work_, unzip() unpacks it into out_ and keeps the standard
 * output in printed_, and out_listing() shows what arrived. Archives and output have separate
 * folders, so an archive does not turn up in the listing of what it produced. The later cases
 * drive CUnzipper directly, where the order of calls matters because many of them act on the entry
 * an earlier call selected.
 */
#include "ZipBuilder.hpp"
#include "package/CUnzipper.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <set>

#include <sys/stat.h>

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using zip_test::directory_entry;
using zip_test::file_entry;
using zip_test::mode_entry;
using zip_test::ZipBuilder;
using zip_test::ZipEntry;
namespace fs = boost::filesystem;

namespace {

// Everything below folder, as relative paths; links are listed, never entered.
std::set<std::string> listing(const fs::path& folder)
{
    // A set sorts the names, so comparisons do not depend on the order in which the file system
    // returns them.
    std::set<std::string> found;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
        found.insert(fs::relative(it->path(), folder).string());
    return found;
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so a test notices
// when one of them survives. A failed stat gives 0, which no expected mode equals, so a missing
// file fails the comparison too.
mode_t mode_of(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class UnzipTest : public ::testing::Test {
protected:
    // Writes an archive of the entries into the work folder and gives its path.
    std::string archive(const std::vector<ZipEntry>& entries, std::uint64_t claimed_count = 0)
    {
        ZipBuilder builder;
        for (const ZipEntry& entry : entries)
            builder.add(entry);
        // Ordinary archives pass the default 0 here and still report their real number of entries;
        // a nonzero value such as 100001 makes the archive claim more than it holds.
        builder.claim_entry_count(claimed_count);
        // The counter goes up before it is used, giving archive-1.zip, archive-2.zip and so on, so
        // a test can build several archives without overwriting one it still needs.
        const std::string path = work_ / ("archive-" + std::to_string(++archives_) + ".zip");
        write_file(path, builder.bytes());
        return path;
    }

    // Unpacks into the output folder, keeping what went to standard output.
    bool unzip(const std::string& path, bool names_only = false)
    {
        ::testing::internal::CaptureStdout();
        // The result is held until the capture is fetched. Returning straight from this call would
        // leave the capture open, and GoogleTest aborts when a second one starts before the first
        // has ended.
        const bool result = unzip_archive(path, out_.path().string(), names_only);
        printed_ = ::testing::internal::GetCapturedStdout();
        return result;
    }

    std::set<std::string> out_listing() const { return listing(out_.path()); }

    TempFolder work_;
    TempFolder out_;
    std::string printed_;
    int archives_ = 0;
};

} // namespace

TEST_F(UnzipTest, NestedNamesStoredAndDeflatedComeOutByteExact)
{
    const std::string large = zip_test::sample_bytes(300000, 1);
    // The explicit length 3 is needed because a plain literal would end at its first NUL. The
    // content is 5003 bytes and ends in a NUL, so treating it as text would shorten it.
    const std::string binary = zip_test::sample_bytes(5000, 2) + std::string("\0\xff\0", 3);
    const std::string path =
        archive({file_entry("a/b/c.txt", "nested text\n", true), directory_entry("d/"),
                 file_entry("bin/stored.bin", binary), file_entry("bin/deflated.bin", large, true),
                 file_entry("empty.txt", "")});

    EXPECT_TRUE(unzip(path));
    // "a", "a/b" and "bin" have no entries of their own: they must be made from the file names.
    // "d" comes from its directory entry alone.
    EXPECT_EQ(out_listing(),
              (std::set<std::string>{"a", "a/b", "a/b/c.txt", "bin", "bin/deflated.bin",
                                     "bin/stored.bin", "d", "empty.txt"}));
    EXPECT_EQ(read_file(out_ / "a/b/c.txt"), "nested text\n");
    EXPECT_EQ(read_file(out_ / "bin/stored.bin"), binary);
    EXPECT_EQ(read_file(out_ / "bin/deflated.bin"), large);
    EXPECT_EQ(read_file(out_ / "empty.txt"), "");
    EXPECT_EQ(printed_, "");
}

TEST_F(UnzipTest, NamesOnlyPutsEveryFileDirectlyIntoTheFolder)
{
    // The last argument asks for names only, so "a/b/c.txt" becomes "c.txt" and neither "a" nor
    // "x" is created.
    EXPECT_TRUE(
        unzip(archive({file_entry("a/b/c.txt", "c"), file_entry("x/y.txt", "y", true)}), true));
    EXPECT_EQ(out_listing(), (std::set<std::string>{"c.txt", "y.txt"}));
    EXPECT_EQ(read_file(out_ / "y.txt"), "y");
}

TEST_F(UnzipTest, DotDotEntryStopsTheExtractionWithNothingOutside)
{
    // The output folder sits one level below "deep" so that an escape has a known landing place:
    // "x/../../evil" would resolve to "deep/evil", which the listing of "deep" would show.
    const fs::path out = work_.path() / "deep" / "out";
    fs::create_directories(out);
    const std::string path =
        archive({file_entry("ok.txt", "ok"), file_entry("x/../../evil", "evil"),
                 file_entry("later.txt", "later")});
    EXPECT_FALSE(unzip_archive(path, out.string(), false));
    // Extraction works in archive order and does not roll back: the entry before the bad one
    // stays, while the one after it is not reached.
    EXPECT_EQ(listing(out), std::set<std::string>{"ok.txt"});
    EXPECT_EQ(read_file((out / "ok.txt").string()), "ok");
    EXPECT_EQ(listing(work_.path() / "deep"), (std::set<std::string>{"out", "out/ok.txt"}));

    // The refusal is about the ".." component itself, not where the path ends up: "a/../b/" would
    // resolve to "b" inside the folder and still fails.
    for (const char* name : {"..", "../a", "a/..", "/../a", "a/../b/", "../"}) {
        EXPECT_FALSE(unzip(archive({file_entry(name, "x")}))) << name;
        EXPECT_EQ(listing(out_.path()), std::set<std::string>()) << name;
    }
}

TEST_F(UnzipTest, AbsoluteNamesStayInsideTheFolder)
{
    // Leading slashes are dropped and "." components skipped, so "//two/./x" lands at "two/x"
    // below the output folder.
    EXPECT_TRUE(unzip(archive({file_entry("/abs/inside.txt", "in"), file_entry("//two/./x", "x"),
                               directory_entry("/top/")})));
    EXPECT_EQ(out_listing(),
              (std::set<std::string>{"abs", "abs/inside.txt", "top", "two", "two/x"}));
    EXPECT_EQ(read_file(out_ / "abs/inside.txt"), "in");
}

TEST_F(UnzipTest, ExistingFilesAreReplacedWhole)
{
    // The old file is far longer than the 3 new bytes, so writing over its start without
    // truncating would leave a visible tail. Its 0600 mode must not carry over to the new file
    // either.
    write_file(out_ / "f.txt", std::string(10000, 'o'));
    ::chmod((out_ / "f.txt").c_str(), 0600);
    // A folder that already exists is no obstacle to a directory entry of the same name.
    fs::create_directory(out_.path() / "d");
    EXPECT_TRUE(unzip(archive({file_entry("f.txt", "new"), directory_entry("d/")})));
    EXPECT_EQ(read_file(out_ / "f.txt"), "new");
    EXPECT_EQ(mode_of(out_ / "f.txt"), 0644u);
    EXPECT_EQ(out_listing(), (std::set<std::string>{"d", "f.txt"}));
}

TEST_F(UnzipTest, DamagedEntryFailsAndLeavesTheOldFile)
{
    // The two CRC cases use different bits of the spoiler, the lowest here and the highest of 32
    // for the deflated entry.
    ZipEntry stored_bad_crc = file_entry("f.txt", "new content");
    stored_bad_crc.crc_spoiler = 1;
    ZipEntry deflated_bad_crc = file_entry("f.txt", zip_test::sample_bytes(4000, 3), true);
    deflated_bad_crc.crc_spoiler = 0x80000000u;
    ZipEntry shorter_than_claimed = file_entry("f.txt", "new content", true);
    // The data inflates to 11 bytes, so the stream ends well before the claimed 100.
    shorter_than_claimed.claimed_size = 100;
    ZipEntry encrypted = file_entry("f.txt", "new content");
    // Bit 0 of the general purpose flags marks an entry as encrypted; the content itself is plain,
    // so the flag alone must cause the refusal.
    encrypted.flags = 1;
    ZipEntry unknown_method = file_entry("f.txt", "new content");
    // Zip method 0 is stored and 8 is deflated; 14 is neither. This is the one case expected to
    // print a message.
    unknown_method.method = 14;
    const struct {
        const char* name;
        ZipEntry entry;
        const char* printed;
    } cases[] = {
        {"stored, bad CRC", stored_bad_crc, ""},
        {"deflated, bad CRC", deflated_bad_crc, ""},
        {"shorter than its size", shorter_than_claimed, ""},
        {"encrypted", encrypted, ""},
        {"unknown method", unknown_method, "Open Zip filed failed.\n"},
    };
    for (const auto& c : cases) {
        // Written anew for each case, so that one case cannot affect the next.
        write_file(out_ / "f.txt", "old");
        EXPECT_FALSE(unzip(archive({c.entry, file_entry("later.txt", "later")}))) << c.name;
        EXPECT_EQ(read_file(out_ / "f.txt"), "old") << c.name;
        // The exact listing proves two things: "later.txt" was not reached, and no partly written
        // file was left beside the old one.
        EXPECT_EQ(out_listing(), std::set<std::string>{"f.txt"}) << c.name;
        EXPECT_EQ(printed_, c.printed) << c.name;
    }
}

TEST_F(UnzipTest, PermissionBitsOfUnixEntriesAreMaskedTo0755)
{
    // The mode bits are valid, but the entry says it was made on FAT, so they must be ignored and
    // the default 0644 used, as for an entry whose mode is 0.
    ZipEntry fat = mode_entry("fat.txt", 0100755);
    fat.made_by = zip_test::MADE_ON_FAT;
    // The expected mode is the entry's mode masked with 0755. For example, 0666 becomes 0644
    // because the write bits of group and others go, 04755 loses its setuid bit, and 0600 stays as
    // it is because the mask only removes bits.
    const struct {
        ZipEntry entry;
        mode_t mode;
    } cases[] = {
        {mode_entry("run.sh", 0100755), 0755},    {mode_entry("suid", 0104755), 0755},
        {mode_entry("sgid", 0102775), 0755},      {mode_entry("sticky", 0101777), 0755},
        {mode_entry("plain.txt", 0100666), 0644}, {mode_entry("private", 0100600), 0600},
        {mode_entry("no-mode", 0), 0644},         {fat, 0644},
    };
    std::vector<ZipEntry> entries;
    for (const auto& c : cases)
        entries.push_back(c.entry);
    // An existing file with mode 0700 must end up with the entry's 0755, not keep its own.
    write_file(out_ / "run.sh", "old program");
    ::chmod((out_ / "run.sh").c_str(), 0700);
    ASSERT_TRUE(unzip(archive(entries)));
    for (const auto& c : cases)
        EXPECT_EQ(mode_of(out_ / c.entry.name), c.mode) << c.entry.name;
}

TEST_F(UnzipTest, NoLinkInsideTheFolderIsFollowed)
{
    TempFolder outside;
    write_file(outside / "target.txt", "keep");
    fs::create_symlink(outside.path(), out_.path() / "sub");
    fs::create_symlink(outside / "target.txt", out_.path() / "link.txt");
    // Taken after both links exist. The listing names links without entering them, so an equal
    // listing later means that nothing was added or removed inside the folder.
    const std::set<std::string> before = out_listing();

    // The names cover a link as parent folder, as the folder itself, above a folder still to be
    // made, and as the final file.
    for (const char* name : {"sub/x.txt", "sub/", "sub/deeper/", "sub/deeper/x.txt", "link.txt"}) {
        EXPECT_FALSE(unzip(archive({file_entry(name, "through the link")}))) << name;
        // Also catches a "deeper" folder made through the link, even if no file was written into
        // it.
        EXPECT_EQ(listing(outside.path()), std::set<std::string>{"target.txt"}) << name;
        EXPECT_EQ(out_listing(), before) << name;
    }
    EXPECT_EQ(read_file(outside / "target.txt"), "keep");
    // symlink_status looks at the link itself; a plain status would follow it and could not tell
    // whether the link had been replaced by a file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(out_.path() / "link.txt")));
}

TEST_F(UnzipTest, SomethingInTheWayOfAFolderFailsTheExtraction)
{
    // A regular file where a folder is needed must block both a file below it and a directory
    // entry of that name, and must keep its content.
    write_file(out_ / "a", "a file");
    EXPECT_FALSE(unzip(archive({file_entry("a/b.txt", "b")})));
    EXPECT_FALSE(unzip(archive({directory_entry("a/")})));
    EXPECT_EQ(read_file(out_ / "a"), "a file");

    // The archive is good here, so the output folder alone causes the failures: a file, a path
    // below a file, and an empty path.
    const std::string path = archive({file_entry("x.txt", "x")});
    EXPECT_FALSE(unzip_archive(path, out_ / "a", false));
    EXPECT_FALSE(unzip_archive(path, out_ / "a/below", false));
    EXPECT_FALSE(unzip_archive(path, "", false));
}

TEST_F(UnzipTest, UnwritableTargetIsReportedOnStandardOutput)
{
    const fs::path out = out_.path() / "q\"&x";
    // A folder named like the entry makes the target impossible to write, even for root.
    fs::create_directories(out / "f.txt");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(unzip_archive(archive({file_entry("f.txt", "f")}), out.string(), false));
    // Boost streams a path in quotes and puts "&" before each quote or ampersand inside it, so the
    // folder q"&x is printed as q&"&&x.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Open file failed:\"" + out_.path().string() + "/q&\"&&x/f.txt\"\n");
    EXPECT_TRUE(fs::is_directory(out / "f.txt"));
    EXPECT_EQ(listing(out), std::set<std::string>{"f.txt"});
}

TEST_F(UnzipTest, ArchivesThatAreNoneOrEmptyGiveFalseSilently)
{
    const std::string text = work_ / "text.zip";
    write_file(text, "this is a text file, not an archive\n");
    // In order: an archive without entries, a path where nothing exists, a file that is no
    // archive, a folder, and an empty path.
    const std::string cases[] = {archive({}), work_ / "missing.zip", text, work_.path().string(),
                                 ""};
    for (const std::string& path : cases) {
        EXPECT_FALSE(unzip(path)) << path;
        EXPECT_EQ(printed_, "") << path;
    }
    EXPECT_EQ(out_listing(), std::set<std::string>());
}

TEST_F(UnzipTest, CrowdedOrHugeArchivesAreRefusedBeforeAnythingIsWritten)
{
    // A valid entry placed first: if the limits were checked only while extracting, it would
    // already be on disk when the archive is refused.
    const ZipEntry first = file_entry("first.txt", "first");
    ZipEntry largest = file_entry("largest.bin", "tiny");
    // Added to the 5 bytes of "first", this claims 4294967300 bytes; a 32-bit sum would wrap round
    // to 4 and look harmless.
    largest.claimed_size = 0xffffffffu;
    ZipEntry large = file_entry("large.bin", "tiny");
    // The cast comes before the shift because 3 << 30 does not fit a 32-bit int. Two such entries
    // claim 6 GiB, though each alone is below 4 GiB.
    large.claimed_size = std::uint64_t(3) << 30;
    ZipEntry larger = large;
    larger.name = "larger.bin";

    // 4 GiB and 4 bytes in all.
    EXPECT_FALSE(unzip(archive({first, largest})));
    EXPECT_FALSE(unzip(archive({first, large, larger})));
    // End records that claim 100,001 entries.
    const std::string crowded = archive({first, file_entry("second.txt", "second")}, 100001);
    // The count comes from the end record, not from the two entries actually present, so the
    // refusal can come before walking through them.
    EXPECT_EQ(CUnzipper(crowded).entry_count(), 100001);
    EXPECT_FALSE(unzip(crowded));
    EXPECT_EQ(out_listing(), std::set<std::string>());
}

// A name count folders "d" deep ("d/d/.../").
std::string folders(int count)
{
    std::string name;
    for (int level = 0; level < count; ++level)
        name += "d/";
    return name;
}

TEST_F(UnzipTest, EntriesNestedMoreThanSixtyFourFoldersDeepAreRefusedBeforeAnythingIsWritten)
{
    const ZipEntry first = file_entry("first.txt", "first");
    EXPECT_FALSE(unzip(archive({first, file_entry(folders(65) + "deep.txt", "deep")})));
    EXPECT_FALSE(unzip(archive({first, directory_entry(folders(65))})));
    // The "." components are not counted as folders: 64 and the one "d" after them make 65, one
    // too many.
    EXPECT_FALSE(unzip(archive({first, file_entry("./" + folders(64) + "./d/deep.txt", "deep")})));
    EXPECT_EQ(out_listing(), std::set<std::string>());

    // The depth limit applies to the folders that would be made, and here there are none.
    EXPECT_TRUE(unzip(archive({file_entry(folders(65) + "flat.txt", "flat")}), true))
        << "with names only the file lands in the folder itself";
    EXPECT_EQ(out_listing(), std::set<std::string>{"flat.txt"});
    // Exactly 64 folders are accepted, and the leading slash of the second name does not count as
    // another level.
    EXPECT_TRUE(unzip(archive({first, file_entry(folders(64) + "fits.txt", "fits"),
                               directory_entry("/" + folders(64))})));
    EXPECT_EQ(read_file(out_ / folders(64) + "fits.txt"), "fits");
}

TEST_F(UnzipTest, EntryInformationIsAlwaysTerminated)
{
    std::string long_name;
    // The loop stops at 1101 characters, and the ending brings the name to 1106, beyond the 1024
    // that the information can hold.
    while (long_name.size() < 1100)
        long_name += "ab/";
    long_name += "c.txt";
    ZipEntry cut = file_entry(long_name, "long");
    cut.comment = std::string(300, 'm');
    ZipEntry plain = file_entry("plain.txt", "plain text", true);
    plain.comment = "a comment";
    // Unix archives keep the file mode in the upper 16 bits of the external attributes.
    plain.external_attributes = 0100644u << 16;

    CUnzipper unzipper(archive({plain, cut, directory_entry("d/")}));
    ASSERT_EQ(unzipper.entry_count(), 3);
    zip_entry_info info;
    ASSERT_TRUE(unzipper.entry_info(0, info));
    EXPECT_STREQ(info.name, "plain.txt");
    EXPECT_STREQ(info.comment, "a comment");
    EXPECT_EQ(info.compression_method, 8u);
    EXPECT_EQ(info.uncompressed_size, 10u);
    EXPECT_EQ(info.version_made_by, zip_test::MADE_ON_UNIX);
    EXPECT_EQ(info.external_attributes, 0100644u << 16);
    EXPECT_FALSE(info.directory);

    // The extract_current() below relies on this call having made entry 1 the current one.
    ASSERT_TRUE(unzipper.entry_info(1, info));
    EXPECT_EQ(std::strlen(info.name), 1024u);
    EXPECT_EQ(std::string(info.name), long_name.substr(0, 1024));
    EXPECT_EQ(std::strlen(info.comment), 255u);
    // A cut name would land elsewhere: the entry is refused.
    EXPECT_FALSE(unzipper.extract_current(out_.path().string()));
    EXPECT_EQ(out_listing(), std::set<std::string>());

    ASSERT_TRUE(unzipper.entry_info(2, info));
    EXPECT_TRUE(info.directory);
}

TEST_F(UnzipTest, NavigationByIndexNameAndExtension)
{
    // The indexes used below follow this order: 0 is "A.txt", 1 "s/run.lua", 2 "t.lua" and 3
    // "s/b.txt".
    CUnzipper unzipper(archive({file_entry("A.txt", "a"), file_entry("s/run.lua", "run"),
                                file_entry("t.lua", "t"), file_entry("s/b.txt", "b")}));
    zip_entry_info info;
    ASSERT_TRUE(unzipper.go_to_first_entry(".lua"));
    ASSERT_TRUE(unzipper.current_entry_info(info));
    EXPECT_STREQ(info.name, "s/run.lua");
    // The search goes on from the current entry, so the earlier match is not found again.
    ASSERT_TRUE(unzipper.go_to_next_entry(".lua"));
    ASSERT_TRUE(unzipper.current_entry_info(info));
    EXPECT_STREQ(info.name, "t.lua");
    EXPECT_FALSE(unzipper.go_to_next_entry(".lua"));
    EXPECT_FALSE(unzipper.go_to_first_entry(".sh"));

    // Valid indexes run from 0 to 3; both neighbours of that range are refused.
    EXPECT_FALSE(unzipper.go_to_entry(-1));
    EXPECT_FALSE(unzipper.go_to_entry(4));
    ASSERT_TRUE(unzipper.entry_info(3, info));
    EXPECT_STREQ(info.name, "s/b.txt");

    // Case is ignored. With false the whole stored name must match, so "b.txt" does not find
    // "s/b.txt"; with true only the part after the folders is compared.
    EXPECT_TRUE(unzipper.go_to_entry_named("a.TXT", false));
    ASSERT_TRUE(unzipper.current_entry_info(info));
    EXPECT_STREQ(info.name, "A.txt");
    EXPECT_FALSE(unzipper.go_to_entry_named("b.txt", false));
    EXPECT_TRUE(unzipper.go_to_entry_named("b.txt", true));
    ASSERT_TRUE(unzipper.current_entry_info(info));
    EXPECT_STREQ(info.name, "s/b.txt");

    EXPECT_FALSE(unzipper.extract_current()); // no output folder yet
    // The folder "one" does not exist yet and is made on the way, and the entry keeps its own
    // folder "s".
    EXPECT_TRUE(unzipper.extract_entry(1, out_ / "one"));
    EXPECT_EQ(read_file(out_ / "one/s/run.lua"), "run");
    EXPECT_TRUE(unzipper.set_output_folder(out_ / "all"));
    EXPECT_TRUE(unzipper.extract_entry(2));
    // "t.lua" is already there from the call before and is replaced without an error. Names only
    // is on, so no "s" folder appears.
    EXPECT_TRUE(unzipper.extract_all_to_output_folder(true));
    EXPECT_EQ(listing(out_.path() / "all"),
              (std::set<std::string>{"A.txt", "b.txt", "run.lua", "t.lua"}));

    // Only the first close succeeds. Afterwards the object acts as an archive without entries, and
    // its calls fail instead of using the closed file.
    EXPECT_TRUE(unzipper.close());
    EXPECT_FALSE(unzipper.close());
    EXPECT_EQ(unzipper.entry_count(), 0);
    EXPECT_FALSE(unzipper.go_to_first_entry());
    EXPECT_FALSE(unzipper.extract_all(out_.path().string(), false));
}

TEST_F(UnzipTest, EnsureFolderAndPrepareFilePath)
{
    write_file(out_ / "file", "f");
    EXPECT_FALSE(ensure_folder(""));
    EXPECT_TRUE(ensure_folder(out_.path().string()));
    EXPECT_TRUE(ensure_folder(out_ / "new/deeper"));
    EXPECT_TRUE(fs::is_directory(out_ / "new/deeper"));
    EXPECT_FALSE(ensure_folder(out_ / "file"));

    EXPECT_FALSE(prepare_file_path(""));
    EXPECT_TRUE(prepare_file_path(out_ / "file"));
    // "new" is a folder made by the ensure_folder() call above, and a folder cannot serve as a
    // file path.
    EXPECT_FALSE(prepare_file_path(out_ / "new"));
    // Only the missing parent folders are made; the file itself is left for the caller to create.
    EXPECT_TRUE(prepare_file_path(out_ / "made/for/x.txt"));
    EXPECT_TRUE(fs::is_directory(out_ / "made/for"));
    EXPECT_FALSE(fs::exists(out_ / "made/for/x.txt"));
}
