#pragma once

#include "util/FileDescriptor.hpp"

#include <cstdint>
#include <string>

namespace orvantis {
namespace update {

// The work files of an update, all beside the program: its folder, the unpack folder
// "temp" in it and the download file.

// The folder of a program's executable: host up to its last "/" ("/" for "/x"); "" when
// host has no folder part.
std::string program_folder(const std::string& host);
// Whether path names a folder itself (a symbolic link to one is not).
bool is_real_folder(const std::string& path);
// Opens the program folder path for the writes of an update, which all go through the
// descriptor, into the folder checked here: true when path passes is_work_folder and leads
// to the folder opened, and "temp" in it is nothing or a real folder that passes
// is_closed_folder (a link or a file there is left to prepare_unpack_folder, which refuses
// it). Otherwise false after an ERROR that names the folder and says why.
bool open_program_folder(const std::string& path, FileDescriptor& folder);
// Whether the open program folder may still be written: path passes is_work_folder again
// and still leads to it (a folder swapped for another one or for a link does not).
// Otherwise false after the ERROR of open_program_folder.
bool is_still_program_folder(const std::string& path, const FileDescriptor& folder);
// Creates the unpack folder "temp" (one level) in the open program folder when nothing is
// there, and opens it; true when it is then a real folder that passes is_closed_folder,
// held open in folder. A link or a file there is left as it is and gives false.
bool prepare_unpack_folder(int program_folder, FileDescriptor& folder);
// Creates the new, empty download file "<seconds>.tmp" in the open program folder shown as
// folder_path, or "<seconds>_<n>.tmp" when that name is taken, with O_CREAT|O_EXCL|
// O_NOFOLLOW and mode 0600; its path and its open descriptor, or false.
bool create_download_file(int program_folder, const std::string& folder_path, std::int64_t seconds,
                          std::string& path, FileDescriptor& file);
// Removes the download file at path from the open program folder: the file held open in
// file, or whatever is under its name (a link as a link) while the folder passes
// is_closed_folder, so that nobody else can have put it there; otherwise a WARNING says
// why it stays.
void remove_download_file(int program_folder, const std::string& path, const FileDescriptor& file);
// Removes the files below the open unpack folder shown as path, keeping its folders, only
// while it passes is_closed_folder; otherwise a WARNING says why they stay.
void remove_unpacked_files(const FileDescriptor& folder, const std::string& path);
// Removes what updates that ended half-way (a killed daemon) left in the program folder:
// download files ("<digits>.tmp", "<digits>_<n>.tmp") and temporaries of the copy beside
// the program, and the files below "temp" when it is a real folder. Only regular files
// are removed, each logged; links are never followed. The caller holds the folder's claim
// and has checked the folder (remove_stale_work_files_beside does both checks).
void remove_stale_work_files(const std::string& program_dir);
// remove_stale_work_files in the folder of the executable host, only when host exists and
// passes is_trusted_executable (never for a program that is not there yet), and only when
// nobody but root and the daemon's user can have put what would be removed: the folder
// passes is_work_folder, and "temp" in it, when a real folder, is_closed_folder. When an
// executable that is there fails, a WARNING says why nothing was removed.
void remove_stale_work_files_beside(const std::string& host);
// Readies the folder of host for an update: remove_stale_work_files_beside, then true when
// "temp" holds nothing but folders (or is no real folder, which the update refuses on its
// own). Otherwise false, after an ERROR that names what is left and why it stayed: an
// update never starts with files of an earlier one.
bool clear_for_update(const std::string& host);
// A path that opens the file or folder of an open descriptor itself ("/proc/self/fd/<n>"),
// whatever its name has become since: what is written through it never reaches another
// file, also when the name was replaced by a link meanwhile.
std::string descriptor_path(const FileDescriptor& file);

} // namespace update
} // namespace orvantis
