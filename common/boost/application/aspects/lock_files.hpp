#pragma once

#include <string>

struct stat;

namespace boost {
namespace application {

// Whether the two statuses are of the same file.
bool same_file(const struct stat& a, const struct stat& b);
// Whether entry in the open folder names, without following a link, the file whose status
// is file.
bool names_file(int folder, const std::string& entry, const struct stat& file);
// Holds the exclusive flock of fd without waiting; false while another process holds it.
bool take_flock(int fd);

} // namespace application
} // namespace boost
