/*
 * Checks package addresses and resolves redirections. redirect_url builds a whole candidate URL
 * from a location, then passes it through package_url, so a redirection's target meets the same
 * conditions as a first address. The functions keep no state between calls.
 */
#include "PackageUrl.hpp"

#include "http/HttpUrl.hpp"

#include <algorithm>
#include <cctype>

namespace orvantis {
namespace update {

namespace {

std::string lower_case(std::string text)
{
    // tolower is undefined for negative values other than EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string scheme_of(const std::string& url)
{
    return lower_case(http::Url(url).schema());
}

// current up to the end of its authority: "https://user@host:8443" of "https://user@host:8443/a".
std::string origin_of(const std::string& current)
{
    const std::string::size_type authority = current.find("://");
    if (authority == std::string::npos)
        return current;
    // Starts past "://", whose slashes would match; without a path, end is npos and substr keeps
    // everything.
    const std::string::size_type end = current.find_first_of("/?#", authority + 3);
    return current.substr(0, end);
}

} // namespace

bool package_url(const std::string& url, std::string& fetched, std::string& reason)
{
    const http::Url parsed(url);
    if (!parsed.is_valid() || !parsed.has_schema() || !parsed.has_host()) {
        reason = "not a whole URL";
        return false;
    }
    const std::string scheme = lower_case(parsed.schema());
    if (scheme != "http" && scheme != "https") {
        reason = "not an http or https URL";
        return false;
    }
    fetched = scheme + url.substr(parsed.schema().size());
    return true;
}

bool redirect_url(const std::string& current, const std::string& location, std::string& next,
                  std::string& reason)
{
    // "//" is tested before "/", which would match it too; a relative "pkg.zip" stays unchanged
    // for package_url to refuse.
    std::string candidate = location;
    if (location.compare(0, 2, "//") == 0)
        candidate = scheme_of(current) + ":" + location;
    else if (!location.empty() && location[0] == '/')
        candidate = origin_of(current) + location;
    if (location.empty()) {
        reason = "no location";
        return false;
    }
    if (!package_url(candidate, next, reason))
        return false;
    // next is already written here, so a refusal leaves the http URL in it.
    if (scheme_of(current) == "https" && scheme_of(next) == "http") {
        reason = "from https to http refused";
        return false;
    }
    return true;
}

} // namespace update
} // namespace orvantis
