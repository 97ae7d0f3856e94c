#pragma once

#include <string>

namespace orvantis {
namespace update {

// The most redirections one package download follows.
constexpr int PACKAGE_REDIRECT_LIMIT = 10;

// The address of a package as it is fetched: an http or https URL with a host, its scheme
// written in lower case (the client takes only "https" and "HTTPS" for TLS, so "Https"
// would otherwise be fetched in clear). False, with the reason, for anything else.
bool package_url(const std::string& url, std::string& fetched, std::string& reason);

// Where a redirection from current (a package_url) to location leads: location itself
// when it is a whole URL; taken against current's scheme and authority when it is an
// absolute path ("/pkg.zip") or starts with "//". False, with the reason, for an empty or
// other location, and for a redirection from https to http.
bool redirect_url(const std::string& current, const std::string& location, std::string& next,
                  std::string& reason);

} // namespace update
} // namespace orvantis
