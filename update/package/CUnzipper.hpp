#pragma once

#include <minizip/unzip.h>

#include <cstdint>
#include <string>

class PartialFile;

// What the central directory says of one entry. The name and the comment are always
// zero-terminated; longer ones are cut.
struct zip_entry_info {
    char comment[256];
    std::uint64_t version_made_by;
    std::uint64_t version_needed;
    std::uint64_t flags;
    std::uint64_t compression_method;
    std::uint64_t dos_date;
    std::uint64_t crc;
    std::uint64_t compressed_size;
    std::uint64_t uncompressed_size;
    std::uint64_t internal_attributes;
    std::uint64_t external_attributes;
    // The MS-DOS directory attribute (0x10) of the external attributes.
    bool directory;
    char name[1025];
};

// Reads a ZIP archive and writes its entries below a folder. Every entry stays inside
// the folder: a name with a ".." element is refused, no symbolic link below the folder
// is followed, and a file is written under a temporary name that replaces the target
// only once the entry was read whole with a good CRC. An archive of more than 100,000
// entries or 4 GiB of data, or with an entry nested more than FOLDER_DEPTH_LIMIT folders
// deep, is refused before anything is written.
class CUnzipper {
public:
    // Opens the archive when one is given.
    explicit CUnzipper(const std::string& archive = std::string());
    virtual ~CUnzipper();
    CUnzipper(const CUnzipper&) = delete;
    CUnzipper& operator=(const CUnzipper&) = delete;

    // Closes, then opens the archive (its canonical path); false when that fails.
    bool open(const std::string& archive);
    // Closes the archive and forgets the output folder; false when none was open.
    bool close();
    // The number of entries; 0 without an archive.
    int entry_count() const;
    // Fills info from the current entry.
    bool current_entry_info(zip_entry_info& info) const;
    // Moves to the first entry, or with an extension (".lua") to the first with it.
    bool go_to_first_entry(const std::string& extension = std::string());
    // Moves to the next entry, or to the next with the extension; false at the end.
    bool go_to_next_entry(const std::string& extension = std::string());
    // Writes the current entry below folder (empty: the output folder); with names_only
    // a file goes directly into the folder under the last element of its name.
    bool extract_current(const std::string& folder = std::string(), bool names_only = false);
    // Writes every entry in the archive's order; false at the first that fails (the
    // ones before it stay written) and for an archive without entries.
    bool extract_all(const std::string& folder, bool names_only);

    // Moves to the entry at index, counted from 0.
    bool go_to_entry(int index);
    bool entry_info(int index, zip_entry_info& info);
    // Moves to the entry of that name, ignoring case; with names_only also to the
    // first whose last name element is name.
    bool go_to_entry_named(const std::string& name, bool names_only);
    bool extract_entry(int index, const std::string& folder = std::string(),
                       bool names_only = false);
    bool extract_all_to_output_folder(bool names_only);
    // Stores the folder of the operations given none, and makes sure it exists.
    bool set_output_folder(const std::string& folder);

private:
    // The entry information and the full length of the name.
    bool do_read_entry_info(zip_entry_info& info, unsigned long& name_length) const;
    bool do_current_has_extension(const std::string& extension) const;
    // Walks the whole central directory: false past the limits or on a damaged one.
    bool do_check_limits(bool names_only);
    bool do_extract_directory(const std::string& folder, const std::string& name);
    bool do_extract_file(const std::string& folder, const zip_entry_info& info, bool names_only);
    // Copies the open entry into the file; false unless exactly size bytes came.
    bool do_copy_entry(PartialFile& file, std::uint64_t size);

    unzFile archive_;
    std::string output_folder_;
};

// Unpacks every entry of the archive below folder (CUnzipper::extract_all).
bool unzip_archive(const std::string& archive, const std::string& folder, bool names_only);
// True when path is a directory, or was created as one with its missing parents.
bool ensure_folder(const std::string& path);
// True when path is anything but a directory, or nothing with its folder in place (the
// missing folders are created).
bool prepare_file_path(const std::string& path);
