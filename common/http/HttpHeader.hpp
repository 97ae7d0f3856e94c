#pragma once

#include <string>
#include <utility>
#include <vector>

namespace http {

// One header line: its name and its value.
typedef std::pair<std::string, std::string> header;
// Header lines in the order in which they were stored or are to be written.
typedef std::vector<header> header_list;

} // namespace http
