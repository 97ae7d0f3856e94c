#pragma once

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace orvantis {

// One name and value of the headers or form parameters of an outgoing request.
struct http_param_pair {
    std::string name;
    std::string value;
};

// Pairs in insertion order, repeated names allowed, names compared byte for byte.
typedef std::vector<http_param_pair> http_param_list;
// A shared list; empty (null) means that there is no list.
typedef boost::shared_ptr<http_param_list> http_params_ptr;

// The value of the first pair named exactly name; false when there is none.
bool find_http_param(const http_param_list& list, const std::string& name, std::string& value);
// Whether a pair named exactly name exists.
bool has_http_param(const http_param_list& list, const std::string& name);
// Appends the pair.
void add_http_param(http_param_list& list, const std::string& name, const std::string& value);
// Replaces the value of the first pair named exactly name, else appends the pair.
void set_http_param(http_param_list& list, const std::string& name, const std::string& value);

// Form URL-encoding of the text up to its first NUL byte: letters, digits and "-._~"
// stay, a blank becomes "+", every other byte "%" and two lower-case hex digits.
std::string url_encode(const std::string& text);
// The host of a URL text, "" when it has none.
std::string url_host(const std::string& url);

} // namespace orvantis
