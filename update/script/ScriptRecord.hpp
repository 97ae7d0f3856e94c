#pragma once

#include <cstddef>
#include <string>

namespace orvantis {
namespace update {

// One record of what the child process of an update script tells the daemon over its
// pipe: a line the script logged, the count of lines it left out, or its outcome. On the
// pipe: the kind and the level in one byte each, the length of the text in four bytes
// (in this machine's order), then the text.
struct ScriptRecord {
    enum Kind : unsigned char { LINE = 1, LEFT_OUT = 2, SUCCEEDED = 3, FAILED = 4 };
    // The bytes before the text.
    static constexpr std::size_t HEAD = 6;
    // The longest text of a record.
    static constexpr std::size_t TEXT_LIMIT = 64 * 1024;

    Kind kind = LINE;
    // The level of a line; 0 for the other kinds.
    int level = 0;
    // A line's text, the count in decimal, or the reason of a failure.
    std::string text;

    // The record's bytes on the pipe, its text cut at TEXT_LIMIT bytes.
    std::string encode() const;
};

} // namespace update
} // namespace orvantis
