#pragma once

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
// Creates the unpack folder (one level) when nothing exists at path; true when path is
// then a real folder. A link or a file there is left as it is and gives false.
bool prepare_unpack_folder(const std::string& path);
// Creates the new, empty download file "<seconds>.tmp" in folder, or "<seconds>_<n>.tmp"
// when that name is taken, with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, so that no
// other file is ever written through it; its path, or false.
bool create_download_file(const std::string& folder, std::int64_t seconds, std::string& path);

} // namespace update
} // namespace orvantis
