// References taken against a base URL as RFC 3986 resolves them.
#include "http/UrlReference.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// RFC 3986, section 5.4: the normal and the abnormal examples, on the base
// "http://a/b/c/d;p?q".
TEST(UrlReference, ResolvesTheExamplesOfRfc3986)
{
    // The base path is "/b/c/d;p". A relative path replaces only what follows its last slash, so
    // "g" gives "/b/c/g", while an empty path, as in "?y" or "#s", keeps "d;p". Each ".." then
    // takes off one directory, and those beyond the root are dropped: "../../../g" still ends as
    // "/g".
    const char* const base = "http://a/b/c/d;p?q";
    const struct {
        const char* reference;
        const char* target;
    } cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Abnormal examples.
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    // The reference is printed on a mismatch because all rows share this one expectation.
    for (const auto& c : cases)
        EXPECT_EQ(http::resolve_reference(base, c.reference), c.target) << c.reference;
}

TEST(UrlReference, ABaseWithoutAPathAndDotSegmentsOfAWholePath)
{
    // With a host but an empty base path, the merge has to supply the slash between them.
    EXPECT_EQ(http::resolve_reference("https://127.0.0.1:8443", "p.zip"),
              "https://127.0.0.1:8443/p.zip");
    // A lone "?" carries a query that is present but empty: it replaces "x" and keeps its mark,
    // while the base's fragment is dropped.
    EXPECT_EQ(http::resolve_reference("http://h/a?x#f", "?"), "http://h/a?");
    // The "." removes nothing, the first ".." removes "c" and the second "b", leaving "/a/g".
    EXPECT_EQ(http::UrlReference::remove_dot_segments("/a/b/c/./../../g"), "/a/g");
    // The ".." takes off "content=5" as one segment, and the path stays without a leading slash.
    EXPECT_EQ(http::UrlReference::remove_dot_segments("mid/content=5/../6"), "mid/6");
    EXPECT_EQ(http::UrlReference::remove_dot_segments("/.."), "/");
}

} // namespace
