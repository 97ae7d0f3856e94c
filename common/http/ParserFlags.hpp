#pragma once

#include <http_parser.h>

namespace http {

// A set of http-parser's parser flag bits.
class ParserFlags {
public:
    explicit ParserFlags(int bits) : bits_(bits) {}

    // True when the two sets share at least one bit.
    bool test(ParserFlags other) const { return (bits_ & other.bits_) != 0; }
    int value() const { return bits_; }

private:
    int bits_;
};

// The parser flags, as the installed http-parser numbers them.
constexpr int FLAG_CHUNKED = F_CHUNKED;
constexpr int FLAG_CONNECTION_KEEP_ALIVE = F_CONNECTION_KEEP_ALIVE;
constexpr int FLAG_CONNECTION_CLOSE = F_CONNECTION_CLOSE;
constexpr int FLAG_TRAILING = F_TRAILING;
constexpr int FLAG_UPGRADE = F_UPGRADE;
constexpr int FLAG_SKIPBODY = F_SKIPBODY;

} // namespace http
