/*
 * Unpacks ZIP archives through minizip, whose handle keeps one current entry: the moving methods
 * set it, the info and extract methods read it. A full extraction first walks the central
 * directory against the limits, then returns to the first entry and writes one after another. Each
 * file goes through a PartialFile in a folder reached by SafeDirectory and is committed only after
 * its size and CRC agreed. Calls that take an index or a name also move the current entry, so a
 * running iteration would go on from there.
 */
#include "package/CUnzipper.hpp"

#include "package/PartialFile.hpp"
#include "package/SafeDirectory.hpp"
#include "util/FileUtil.hpp"
#include "util/PathJoin.hpp"

#include <boost/filesystem.hpp>

#include <climits>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// Entries are copied through one piece of this size.
const unsigned PIECE_SIZE = 64 * 1024;
// Applies to the sum of the uncompressed sizes, not to the archive file itself. The conversion
// comes before the shift because 4 << 30 does not fit in a 32-bit int.
const std::uint64_t MAX_ARCHIVE_BYTES = std::uint64_t(4) << 30;
const int MAX_ARCHIVE_ENTRIES = 100000;
const std::uint64_t ENCRYPTED_FLAG = 0x1;
const std::uint64_t DOS_DIRECTORY_ATTRIBUTE = 0x10;
const std::uint64_t MADE_ON_UNIX = 3;
const mode_t DEFAULT_FILE_MODE = 0644;
// No setuid, setgid or sticky bit, no group or world write.
const mode_t ALLOWED_MODE_BITS = 0755;

// The elements of an entry name, without empty and "." ones, so that a leading "/"
// names a path below the folder too; false when one element is "..".
bool split_entry_name(const std::string& name, std::vector<std::string>& elements)
{
    elements.clear();
    std::string::size_type start = 0;
    // The end position itself is still visited, which yields one empty element for "" or after a
    // trailing slash; it is dropped below. So "/a//b/./c/" gives a, b, c.
    while (start <= name.size()) {
        std::string::size_type end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string element = name.substr(start, end - start);
        if (element == "..")
            return false;
        if (!element.empty() && element != ".")
            elements.push_back(element);
        start = end + 1;
    }
    return true;
}

std::string last_element(const std::string& name)
{
    const std::string::size_type slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The last element's part from its last ".", dot included; "" without one.
std::string extension_of(const std::string& name)
{
    const std::string last = last_element(name);
    const std::string::size_type dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : last.substr(dot);
}

// Some archivers mark a folder only by the trailing slash of its name, so either sign is enough.
bool is_directory_entry(bool directory_attribute, const char* name)
{
    const std::size_t length = std::strlen(name);
    return directory_attribute || (length > 0 && name[length - 1] == '/');
}

bool is_directory_entry(const zip_entry_info& info)
{
    return is_directory_entry(info.directory, info.name);
}

// How many folders deep below the target folder the entry lands: every element of a
// folder's name, all but the last of a file's (none with names_only); 0 for a name that
// the extraction refuses anyway.
std::size_t folder_depth(bool directory, const std::string& name, bool names_only)
{
    std::vector<std::string> elements;
    if (!split_entry_name(name, elements) || elements.empty())
        return 0;
    // Folders are measured before names_only is looked at, because extract_current creates them by
    // their full name even then. The folder "a/b/" counts 2, and so does the file "a/b/c.txt", or
    // 0 with names_only.
    if (directory)
        return elements.size();
    return names_only ? 0 : elements.size() - 1;
}

// The permission bits of an entry made on Unix, masked; 0644 for any other.
mode_t file_mode(const zip_entry_info& info)
{
    // The upper 16 bits of the external attributes hold the Unix mode, and the upper byte of the
    // version made by tells the system. A mode of 0666 becomes 0644 under the mask, and 04777
    // becomes 0755. A mode of 0 means that none was recorded.
    const std::uint64_t unix_mode = info.external_attributes >> 16;
    if ((info.version_made_by >> 8) != MADE_ON_UNIX || unix_mode == 0)
        return DEFAULT_FILE_MODE;
    return static_cast<mode_t>(unix_mode) & ALLOWED_MODE_BITS;
}

// What is at path, a link followed; an error reads as nothing there.
fs::file_status status_of(const fs::path& path)
{
    boost::system::error_code error;
    return fs::status(path, error);
}

// Creates the folder with its missing parents.
bool create_folders(const fs::path& path)
{
    boost::system::error_code error;
    fs::create_directories(path, error);
    return !error;
}

} // namespace

CUnzipper::CUnzipper(const std::string& archive) : archive_(nullptr)
{
    if (!archive.empty())
        open(archive);
}

CUnzipper::~CUnzipper()
{
    close();
}

bool CUnzipper::open(const std::string& archive)
{
    // Closing also empties the output folder, so set_output_folder has to be called after open; a
    // folder set before it is lost, even when opening fails.
    close();
    if (archive.empty())
        return false;
    boost::system::error_code error;
    const fs::path path = fs::canonical(archive, error);
    if (error)
        return false;
    archive_ = unzOpen64(path.c_str());
    return archive_ != nullptr;
}

bool CUnzipper::close()
{
    // Stays an error when no archive is open, which makes the result false.
    int result = UNZ_PARAMERROR;
    if (archive_) {
        // An entry must not be open any more when unzClose runs. Without an open entry this call
        // only returns an error, which is ignored.
        unzCloseCurrentFile(archive_);
        result = unzClose(archive_);
        archive_ = nullptr;
    }
    output_folder_.clear();
    return result == UNZ_OK;
}

int CUnzipper::entry_count() const
{
    unz_global_info64 global;
    if (!archive_ || unzGetGlobalInfo64(archive_, &global) != UNZ_OK)
        return 0;
    // A count too large for int is capped, not wrapped, so it still exceeds MAX_ARCHIVE_ENTRIES
    // and the extraction refuses the archive.
    return global.number_entry > INT_MAX ? INT_MAX : static_cast<int>(global.number_entry);
}

bool CUnzipper::current_entry_info(zip_entry_info& info) const
{
    unsigned long name_length = 0;
    return do_read_entry_info(info, name_length);
}

bool CUnzipper::do_read_entry_info(zip_entry_info& info, unsigned long& name_length) const
{
    if (!archive_)
        return false;
    // The zeroed last byte of each text buffer is what terminates a cut name or comment.
    std::memset(&info, 0, sizeof(info));
    unz_file_info64 entry;
    // One byte of each buffer is kept back for the terminator, which minizip leaves out
    // when the text fills the room it is given.
    if (unzGetCurrentFileInfo64(archive_, &entry, info.name, sizeof(info.name) - 1, nullptr, 0,
                                info.comment, sizeof(info.comment) - 1) != UNZ_OK)
        return false;
    info.version_made_by = entry.version;
    info.version_needed = entry.version_needed;
    info.flags = entry.flag;
    info.compression_method = entry.compression_method;
    info.dos_date = entry.dosDate;
    info.crc = entry.crc;
    info.compressed_size = entry.compressed_size;
    info.uncompressed_size = entry.uncompressed_size;
    info.internal_attributes = entry.internal_fa;
    info.external_attributes = entry.external_fa;
    info.directory = (entry.external_fa & DOS_DIRECTORY_ATTRIBUTE) != 0;
    // This is the length in the archive, not that of the copy, so a caller can tell that the name
    // was cut.
    name_length = entry.size_filename;
    return true;
}

bool CUnzipper::go_to_first_entry(const std::string& extension)
{
    if (!archive_ || unzGoToFirstFile(archive_) != UNZ_OK)
        return false;
    if (extension.empty() || do_current_has_extension(extension))
        return true;
    return go_to_next_entry(extension);
}

bool CUnzipper::go_to_next_entry(const std::string& extension)
{
    while (archive_ && unzGoToNextFile(archive_) == UNZ_OK)
        if (extension.empty() || do_current_has_extension(extension))
            return true;
    return false;
}

bool CUnzipper::do_current_has_extension(const std::string& extension) const
{
    zip_entry_info info;
    // The comparison is exact and starts at the last dot: "a/b.tar.gz" matches ".gz", but neither
    // ".tar.gz" nor ".GZ".
    return current_entry_info(info) && extension_of(info.name) == extension;
}

bool CUnzipper::extract_current(const std::string& folder, bool names_only)
{
    if (!archive_)
        return false;
    // When the output folder is empty too, ensure_folder refuses it.
    const std::string& target_folder = folder.empty() ? output_folder_ : folder;
    zip_entry_info info;
    unsigned long name_length = 0;
    if (!ensure_folder(target_folder) || !do_read_entry_info(info, name_length))
        return false;
    // A cut name would put the entry somewhere else.
    if (name_length >= sizeof(info.name))
        return false;
    if (is_directory_entry(info))
        return do_extract_directory(target_folder, info.name);
    return do_extract_file(target_folder, info, names_only);
}

bool CUnzipper::do_extract_directory(const std::string& folder, const std::string& name)
{
    std::vector<std::string> elements;
    if (!split_entry_name(name, elements))
        return false;
    // Every element is a folder here, so the descent takes them all. A name such as "/" has none
    // and stays at the target folder.
    return SafeDirectory(folder).descend(elements, elements.size()).is_open();
}

bool CUnzipper::do_extract_file(const std::string& folder, const zip_entry_info& info,
                                bool names_only)
{
    std::vector<std::string> elements;
    if (!split_entry_name(info.name, elements) || elements.empty())
        return false;
    if (info.flags & ENCRYPTED_FLAG)
        return false;
    // "a/b/c.txt" is reduced to "c.txt", and the descent below then takes 0 steps. The whole name
    // was split before this, so a ".." in the dropped part still refuses the entry.
    if (names_only)
        elements.erase(elements.begin(), elements.end() - 1);
    const std::string& file_name = elements.back();

    const SafeDirectory parent = SafeDirectory(folder).descend(elements, elements.size() - 1);
    if (!parent.is_open())
        return false;
    PartialFile file;
    // The file is created against the parent's open descriptor; the joined path below only serves
    // the message.
    if (!parent.may_hold_file(file_name) || !file.create(parent.descriptor(), file_name)) {
        const std::string target = orvantis::join_path(folder, names_only ? file_name : info.name);
        std::cout << "Open file failed:" << fs::path(target) << std::endl;
        return false;
    }
    if (unzOpenCurrentFile(archive_) != UNZ_OK) {
        std::cout << "Open Zip filed failed." << std::endl;
        return false;
    }
    // Both results are kept because the entry has to be closed after a failed copy too. The commit
    // stands last in the condition, so it runs only when both are good.
    const bool copied = do_copy_entry(file, info.uncompressed_size);
    // The CRC verdict comes with closing a wholly read entry.
    const bool crc_good = unzCloseCurrentFile(archive_) == UNZ_OK;
    return copied && crc_good && file.commit(file_mode(info));
}

bool CUnzipper::do_copy_entry(PartialFile& file, std::uint64_t size)
{
    const std::unique_ptr<char[]> piece(new char[PIECE_SIZE]);
    std::uint64_t copied = 0;
    for (;;) {
        const int read = unzReadCurrentFile(archive_, piece.get(), PIECE_SIZE);
        // Zero is the end of the entry and a negative value an error. An entry of 100000 bytes may
        // come as 65536 and 34464, then 0 with the count equal to size; an end before that is a
        // failure.
        if (read <= 0)
            return read == 0 && copied == size;
        copied += static_cast<unsigned>(read);
        // The count is checked before the write, so a piece that passes the announced size is not
        // written.
        if (copied > size || !file.write(piece.get(), static_cast<unsigned>(read)))
            return false;
    }
}

bool CUnzipper::extract_all(const std::string& folder, bool names_only)
{
    // An empty folder is refused here, while extract_current falls back to the output folder.
    if (!archive_ || folder.empty() || !ensure_folder(folder))
        return false;
    // The order matters: the limit check leaves the current entry at the end of the archive, so
    // the move to the first entry has to follow it.
    if (entry_count() == 0 || !do_check_limits(names_only) || !go_to_first_entry())
        return false;
    do {
        if (!extract_current(folder, names_only))
            return false;
    } while (go_to_next_entry());
    return true;
}

bool CUnzipper::do_check_limits(bool names_only)
{
    if (entry_count() > MAX_ARCHIVE_ENTRIES)
        return false;
    std::uint64_t bytes = 0;
    char name[sizeof(zip_entry_info::name)];
    int step = unzGoToFirstFile(archive_);
    for (; step == UNZ_OK; step = unzGoToNextFile(archive_)) {
        unz_file_info64 entry;
        std::memset(name, 0, sizeof(name));
        if (unzGetCurrentFileInfo64(archive_, &entry, name, sizeof(name) - 1, nullptr, 0, nullptr,
                                    0) != UNZ_OK)
            return false;
        // Reading stops at an entry's size, so these sizes bound what is written.
        bytes += entry.uncompressed_size;
        if (bytes > MAX_ARCHIVE_BYTES)
            return false;
        // The walks over the unpacked tree (clean-up, copy) go no deeper.
        const bool directory =
            is_directory_entry((entry.external_fa & DOS_DIRECTORY_ATTRIBUTE) != 0, name);
        if (folder_depth(directory, name, names_only) >
            static_cast<std::size_t>(orvantis::FOLDER_DEPTH_LIMIT))
            return false;
    }
    // Only the regular end of the list passes. The damage has to be found here, since
    // go_to_next_entry returns false for the end and for an error alike.
    return step == UNZ_END_OF_LIST_OF_FILE;
}

bool CUnzipper::go_to_entry(int index)
{
    if (!archive_ || index < 0 || index >= entry_count() || unzGoToFirstFile(archive_) != UNZ_OK)
        return false;
    // Each call steps from the first entry, so index 5 takes five moves. To visit all entries,
    // go_to_first_entry and go_to_next_entry need a single walk.
    for (int step = 0; step < index; ++step)
        if (unzGoToNextFile(archive_) != UNZ_OK)
            return false;
    return true;
}

bool CUnzipper::entry_info(int index, zip_entry_info& info)
{
    return go_to_entry(index) && current_entry_info(info);
}

bool CUnzipper::go_to_entry_named(const std::string& name, bool names_only)
{
    if (!archive_)
        return false;
    const int ignore_case = 2;
    if (unzLocateFile(archive_, name.c_str(), ignore_case) == UNZ_OK)
        return true;
    if (!names_only)
        return false;
    zip_entry_info info;
    // Unlike the lookup above, this comparison minds the case. A walk without a match does not
    // restore the earlier position.
    for (int step = unzGoToFirstFile(archive_); step == UNZ_OK; step = unzGoToNextFile(archive_))
        if (current_entry_info(info) && last_element(info.name) == name)
            return true;
    return false;
}

bool CUnzipper::extract_entry(int index, const std::string& folder, bool names_only)
{
    return go_to_entry(index) && extract_current(folder, names_only);
}

bool CUnzipper::extract_all_to_output_folder(bool names_only)
{
    return extract_all(output_folder_, names_only);
}

bool CUnzipper::set_output_folder(const std::string& folder)
{
    // The folder is stored even when it cannot be created; a later extraction tries to create it
    // again.
    output_folder_ = folder;
    return ensure_folder(folder);
}

bool unzip_archive(const std::string& archive, const std::string& folder, bool names_only)
{
    // The destructor closes the archive on either outcome.
    CUnzipper unzipper;
    return unzipper.open(archive) && unzipper.extract_all(folder, names_only);
}

bool ensure_folder(const std::string& path)
{
    if (path.empty())
        return false;
    // A link to a folder counts as a folder, while an existing file is a failure and is left as it
    // is.
    const fs::file_status status = status_of(path);
    if (fs::exists(status))
        return fs::is_directory(status);
    return create_folders(path);
}

bool prepare_file_path(const std::string& path)
{
    if (path.empty())
        return false;
    const fs::file_status status = status_of(path);
    if (fs::exists(status))
        return !fs::is_directory(status);
    const fs::path parent = fs::path(path).parent_path();
    // A bare name such as "a.txt" has an empty parent path and needs no folder. The file itself is
    // not created.
    return parent.empty() || fs::exists(status_of(parent)) || create_folders(parent);
}
