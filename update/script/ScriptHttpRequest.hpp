#pragma once

#include "http/HttpParam.hpp"

#include <boost/asio/io_service.hpp>

#include <string>

namespace orvantis {
namespace update {

// The HTTP request object of update scripts: a time-out, headers and form parameters,
// and synchronous GET and POST that run the script's I/O service while they wait.
class ScriptHttpRequest {
public:
    // The time-out of a new request, in seconds.
    static constexpr int DEFAULT_TIMEOUT = 10;

    void add_parameter(const std::string& name, const std::string& value);
    void add_header(const std::string& name, const std::string& value);
    // False, the time-out unchanged, unless seconds is 1 or more.
    bool set_timeout(int seconds);
    int timeout() const { return timeout_; }

    // GET of url with the headers, or POST with the parameters as a form body: true
    // when the answer is a 200, with its body in text; else false with the failure's
    // text (an error text, a redirect's location, another status's body) and a WARNING.
    bool get(boost::asio::io_service& io_service, const std::string& url,
             std::string& text) const;
    bool post(boost::asio::io_service& io_service, const std::string& url,
              std::string& text) const;

private:
    static bool report(int code, const char* method, const std::string& url);

    int timeout_ = DEFAULT_TIMEOUT;
    http_params_ptr headers_;
    http_params_ptr parameters_;
};

} // namespace update
} // namespace orvantis
