/*
 * Masks a URL for logging by locating its authority and query by their delimiters and overwriting
 * parts of a copy.
 */
#include "http/UrlLogText.hpp"

namespace orvantis {

namespace {

const char HIDDEN[] = "***";
const std::string::size_type NONE = std::string::npos;

// Where the authority starts: after the first "://" that comes before any "/", "?" or
// "#"; else at the start of the text.
std::string::size_type authority_start(const std::string& text)
{
    const std::string::size_type scheme_end = text.find("://");
    if (scheme_end == NONE || text.find_first_of("/?#") < scheme_end)
        return 0;
    return scheme_end + 3;
}

} // namespace

std::string url_log_text(const std::string& url)
{
    std::string text = url;
    const std::string::size_type authority = authority_start(text);
    const std::string::size_type authority_end = text.find_first_of("/?#", authority);
    // With an empty authority at position 0, authority_end - 1 would wrap round and the search
    // would cover the path too.
    if (authority_end != authority) {
        const std::string::size_type at =
            text.rfind('@', authority_end == NONE ? NONE : authority_end - 1);
        if (at != NONE && at >= authority)
            text.replace(authority, at - authority, HIDDEN);
    }

    const std::string::size_type fragment = text.find('#', authority);
    const std::string::size_type query = text.find('?', authority);
    // NONE is the largest value, so this also holds without a fragment; a "?" after "#" belongs to
    // the fragment.
    if (query != NONE && query < fragment) {
        const std::string::size_type end = fragment == NONE ? text.size() : fragment;
        text.replace(query + 1, end - query - 1, HIDDEN);
    }
    return text;
}

} // namespace orvantis
