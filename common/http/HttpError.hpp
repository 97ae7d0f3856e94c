#pragma once

#include <exception>

namespace http {

// A parse failure of the message layer: http-parser's error number and its description.
class Error : public std::exception {
public:
    explicit Error(int code) : code_(code) {}

    // The parser's error number (an HPE_* value).
    int code() const { return code_; }
    // http-parser's description of the error number.
    const char* what() const noexcept override;

private:
    int code_;
};

} // namespace http
