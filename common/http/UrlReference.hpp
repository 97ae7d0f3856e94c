#pragma once

#include <string>

namespace http {

// A URI reference split into its five components as RFC 3986 (appendix B) splits one:
// scheme, authority, path, query and fragment, each of which but the path may be
// absent. A relative reference ("other.zip", "../c.zip", "?y=2", "//host/x", "/abs")
// is turned into a whole URI against a base by resolve (RFC 3986, section 5.2).
class UrlReference {
public:
    // Splits text; every text splits, nothing is checked or decoded.
    explicit UrlReference(const std::string& text);

    // The target of this reference taken against base (strict: a scheme of the
    // reference is never dropped), dot segments removed.
    UrlReference resolve(const UrlReference& base) const;
    // The components joined again (RFC 3986, section 5.3).
    std::string text() const;

    // The path with its "." and ".." segments removed (RFC 3986, section 5.2.4).
    static std::string remove_dot_segments(const std::string& path);

private:
    UrlReference() = default;
    // base's path with its last segment replaced by path (RFC 3986, section 5.2.3).
    static std::string merge(const UrlReference& base, const std::string& path);

    bool has_scheme_ = false;
    bool has_authority_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
    std::string scheme_;
    std::string authority_;
    std::string path_;
    std::string query_;
    std::string fragment_;
};

// The whole URL that reference leads to from base: resolve_reference("http://a/b/c",
// "../d?x") is "http://a/d?x".
std::string resolve_reference(const std::string& base, const std::string& reference);

} // namespace http
