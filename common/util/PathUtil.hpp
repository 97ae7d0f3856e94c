#pragma once

#include <string>

namespace orvantis {

// The path of the running executable, from "/proc/self/exe"; empty on failure.
std::string get_selfpath();
// The executable's directory, or the working directory when get_selfpath fails.
std::string get_selfdir();
// An absolute path unchanged; any other path appended to get_selfdir.
std::string get_full_path(const std::string& path);

} // namespace orvantis
