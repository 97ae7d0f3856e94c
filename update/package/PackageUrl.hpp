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

// Where a redirection from current (a package_url) to location leads: location taken
// against current as RFC 3986 resolves a reference ("other.zip", "../c.zip", "?y=2",
// "//host/x", "/abs" or a whole URL). False, with the reason, for an empty location, one
// that leads to no package_url, and a redirection from https to http.
bool redirect_url(const std::string& current, const std::string& location, std::string& next,
                  std::string& reason);

} // namespace update
} // namespace orvantis
