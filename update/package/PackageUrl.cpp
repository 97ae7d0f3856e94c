/*
 * Decides which addresses a package may be fetched from, for the first request and for
 * redirections alike. redirect_url resolves the new location against the current address and hands
 * the result to package_url, so a redirection obeys the rules of a first address and adds one on
 * top.
 */
#include "package/PackageUrl.hpp"

#include "http/HttpUrl.hpp"
#include "http/UrlReference.hpp"

#include <algorithm>
#include <cctype>

namespace orvantis {
namespace update {

namespace {

std::string lower_case(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string scheme_of(const std::string& url)
{
    return lower_case(http::Url(url).schema());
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
    if (location.empty()) {
        reason = "no location";
        return false;
    }
    if (!package_url(http::resolve_reference(current, location), next, reason))
        return false;
    // next is already filled here, so on false a caller must not use it.
    if (scheme_of(current) == "https" && scheme_of(next) == "http") {
        reason = "from https to http refused";
        return false;
    }
    return true;
}

} // namespace update
} // namespace orvantis
