/*
 * Splits URI references, resolves them against a base and joins them again. The constructor cuts
 * the text from left to right, and resolve picks each component from the reference or the base.
 * Paths taken from the reference go through remove_dot_segments, after merge when they are
 * relative. Presence flags are kept beside the strings, so an empty component differs from an
 * absent one and "a?" comes back from text unchanged.
 */
#include "http/UrlReference.hpp"

#include <string_view>

namespace http {

namespace {

bool begins_with(std::string_view text, std::string_view prefix)
{
    // substr shortens itself to what is there, so a text shorter than the prefix simply compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// Where a component that ends at one of stops ends, from at on.
std::string::size_type component_end(const std::string& text, const char* stops,
                                     std::string::size_type at)
{
    const std::string::size_type end = text.find_first_of(stops, at);
    return end == std::string::npos ? text.size() : end;
}

// Removes the output's last segment and the "/" before it, if any.
void drop_last_segment(std::string& output)
{
    const std::string::size_type slash = output.rfind('/');
    // "/a/b" becomes "/a"; an output without "/" becomes empty, so surplus ".." segments do no
    // more than that.
    output.erase(slash == std::string::npos ? 0 : slash);
}

} // namespace

UrlReference::UrlReference(const std::string& text)
{
    std::string::size_type at = 0;
    const std::string::size_type colon = text.find_first_of(":/?#");
    // The colon must come before any "/", "?" or "#" and not be first: "a/b:c" and ":x" have no
    // scheme.
    if (colon != std::string::npos && colon > 0 && text[colon] == ':') {
        has_scheme_ = true;
        scheme_ = text.substr(0, colon);
        at = colon + 1;
    }
    // at may equal the text's size here, as after "x:", which compare accepts.
    if (text.compare(at, 2, "//") == 0) {
        const std::string::size_type end = component_end(text, "/?#", at + 2);
        has_authority_ = true;
        authority_ = text.substr(at + 2, end - at - 2);
        at = end;
    }
    const std::string::size_type path_end = component_end(text, "?#", at);
    path_ = text.substr(at, path_end - at);
    at = path_end;
    if (at < text.size() && text[at] == '?') {
        const std::string::size_type end = component_end(text, "#", at + 1);
        has_query_ = true;
        query_ = text.substr(at + 1, end - at - 1);
        at = end;
    }
    // The path and query steps stop only at the end or at a "#", so whatever remains starts with
    // "#".
    if (at < text.size()) {
        has_fragment_ = true;
        fragment_ = text.substr(at + 1);
    }
}

UrlReference UrlReference::resolve(const UrlReference& base) const
{
    UrlReference target;
    if (has_scheme_) {
        target = *this;
        target.path_ = remove_dot_segments(path_);
        return target;
    }
    if (has_authority_) {
        target.has_authority_ = true;
        target.authority_ = authority_;
        target.path_ = remove_dot_segments(path_);
        target.has_query_ = has_query_;
        target.query_ = query_;
    } else {
        if (path_.empty()) {
            target.path_ = base.path_;
            const UrlReference& query = has_query_ ? *this : base;
            target.has_query_ = query.has_query_;
            target.query_ = query.query_;
        } else {
            target.path_ = remove_dot_segments(path_[0] == '/' ? path_ : merge(base, path_));
            target.has_query_ = has_query_;
            target.query_ = query_;
        }
        target.has_authority_ = base.has_authority_;
        target.authority_ = base.authority_;
    }
    target.has_scheme_ = base.has_scheme_;
    target.scheme_ = base.scheme_;
    // The fragment is the reference's own; the base's is dropped even when the reference has none.
    target.has_fragment_ = has_fragment_;
    target.fragment_ = fragment_;
    return target;
}

std::string UrlReference::text() const
{
    std::string text;
    if (has_scheme_)
        text += scheme_ + ":";
    if (has_authority_)
        text += "//" + authority_;
    text += path_;
    if (has_query_)
        text += "?" + query_;
    if (has_fragment_)
        text += "#" + fragment_;
    return text;
}

std::string UrlReference::remove_dot_segments(const std::string& path)
{
    // The input is only ever cut at its front, so a view of it walks the path once.
    std::string_view input(path);
    std::string output;
    // "/b/../d" moves "/b" to the output, then "/../d" becomes "/d" and drops "/b", and the result
    // is "/d". Each round shortens the input, so the loop ends.
    while (!input.empty()) {
        if (begins_with(input, "../")) {
            input.remove_prefix(3);
        } else if (begins_with(input, "./") || begins_with(input, "/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (begins_with(input, "/../")) {
            // Removes three of the four characters, because the last "/" begins the next segment.
            input.remove_prefix(3);
            drop_last_segment(output);
        } else if (input == "/..") {
            input = "/";
            drop_last_segment(output);
        } else if (input == "." || input == "..") {
            input = std::string_view();
        } else {
            // The search starts at 1 so that a leading "/" stays with its segment and at least one
            // character is taken.
            const std::string_view segment = input.substr(0, input.find('/', 1));
            output.append(segment);
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

std::string UrlReference::merge(const UrlReference& base, const std::string& path)
{
    if (base.has_authority_ && base.path_.empty())
        return "/" + path;
    const std::string::size_type slash = base.path_.rfind('/');
    // Base path "/b/c" and "../d" give "/b/../d", whose dots resolve then removes.
    return slash == std::string::npos ? path : base.path_.substr(0, slash + 1) + path;
}

std::string resolve_reference(const std::string& base, const std::string& reference)
{
    return UrlReference(reference).resolve(UrlReference(base)).text();
}

} // namespace http
