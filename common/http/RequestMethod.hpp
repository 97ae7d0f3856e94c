/*
 * Wraps an http-parser method code in a type of its own and names the codes as plain int
 * constants.
 */
#pragma once

#include <http_parser.h>

namespace http {

// An http-parser method code.
class RequestMethod {
public:
    // Explicit, so a constant must be wrapped before it can be compared: method ==
    // RequestMethod(METHOD_GET). The code is kept without a range check.
    explicit RequestMethod(int code) : code_(code) {}

    bool operator==(RequestMethod other) const { return code_ == other.code_; }
    bool operator!=(RequestMethod other) const { return code_ != other.code_; }
    int value() const { return code_; }

private:
    int code_;
};

// The method codes, as the installed http-parser numbers them.
constexpr int METHOD_DELETE = HTTP_DELETE;
// Each constant takes the library's enumerator, so a method that the installed header lacks stops
// the build instead of getting a wrong number.
constexpr int METHOD_GET = HTTP_GET;
constexpr int METHOD_HEAD = HTTP_HEAD;
constexpr int METHOD_POST = HTTP_POST;
constexpr int METHOD_PUT = HTTP_PUT;
constexpr int METHOD_CONNECT = HTTP_CONNECT;
constexpr int METHOD_OPTIONS = HTTP_OPTIONS;
constexpr int METHOD_TRACE = HTTP_TRACE;
constexpr int METHOD_COPY = HTTP_COPY;
constexpr int METHOD_LOCK = HTTP_LOCK;
constexpr int METHOD_MKCOL = HTTP_MKCOL;
constexpr int METHOD_MOVE = HTTP_MOVE;
constexpr int METHOD_PROPFIND = HTTP_PROPFIND;
constexpr int METHOD_PROPPATCH = HTTP_PROPPATCH;
constexpr int METHOD_UNLOCK = HTTP_UNLOCK;
constexpr int METHOD_REPORT = HTTP_REPORT;
constexpr int METHOD_MKACTIVITY = HTTP_MKACTIVITY;
constexpr int METHOD_CHECKOUT = HTTP_CHECKOUT;
constexpr int METHOD_MERGE = HTTP_MERGE;
// The library's name for this method on the wire is "M-SEARCH", with a hyphen.
constexpr int METHOD_MSEARCH = HTTP_MSEARCH;
constexpr int METHOD_NOTIFY = HTTP_NOTIFY;
constexpr int METHOD_SUBSCRIBE = HTTP_SUBSCRIBE;
constexpr int METHOD_UNSUBSCRIBE = HTTP_UNSUBSCRIBE;
constexpr int METHOD_PATCH = HTTP_PATCH;

} // namespace http
