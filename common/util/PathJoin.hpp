#pragma once

#include <string>

namespace orvantis {

// folder and name with one "/" between them, unless the folder ends with one or the
// name begins with one (a name that begins with "/" is appended all the same, so it
// stays below the folder). An empty folder gives the name unchanged.
std::string join_path(const std::string& folder, const std::string& name);

} // namespace orvantis
