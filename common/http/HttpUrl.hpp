#pragma once

#include <http_parser.h>

#include <cstddef>
#include <string>

namespace http {

// A URL split by http-parser into scheme, host, port, path, query, fragment and user
// information; each component is "" when absent. A text that the parser rejects keeps
// the components recognised before the parser stopped.
class Url {
public:
    Url(const char* data, std::size_t size);
    explicit Url(const std::string& text);

    std::string schema() const { return field(UF_SCHEMA); }
    std::string host() const { return field(UF_HOST); }
    // The port as written, for example "8080".
    std::string port() const { return field(UF_PORT); }
    std::string path() const { return field(UF_PATH); }
    std::string query() const { return field(UF_QUERY); }
    std::string fragment() const { return field(UF_FRAGMENT); }

    bool has_schema() const { return has_field(UF_SCHEMA); }
    bool has_host() const { return has_field(UF_HOST); }
    bool has_port() const { return has_field(UF_PORT); }
    bool has_path() const { return has_field(UF_PATH); }
    bool has_query() const { return has_field(UF_QUERY); }
    bool has_fragment() const { return has_field(UF_FRAGMENT); }
    // Bit index of the set of present components (UF_USERINFO for the user information).
    bool has_field(int index) const;
    // The parser accepted the whole text. A text of more than 65535 bytes, which the
    // parser's 16-bit offsets cannot address, is never split and never valid.
    bool is_valid() const { return valid_; }

private:
    void split();
    std::string field(int index) const;

    std::string text_;
    http_parser_url parts_;
    bool valid_ = false;
};

} // namespace http
