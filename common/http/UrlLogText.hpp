#pragma once

#include <string>

namespace orvantis {

// The form of a URL for the log: its user information and its query, which may carry
// secrets, each replaced by "***" (for example "http://***@host/path?***"). Works on
// the text alone, so it also hides them in URLs that do not parse.
std::string url_log_text(const std::string& url);

} // namespace orvantis
