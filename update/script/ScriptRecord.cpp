/*
 * Flattens a record into the bytes that ScriptRecordReader::feed takes apart, so the two must keep
 * to one layout.
 */
#include "script/ScriptRecord.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvantis {
namespace update {

std::string ScriptRecord::encode() const
{
    const std::uint32_t size = static_cast<std::uint32_t>(std::min(text.size(), TEXT_LIMIT));
    std::string bytes(HEAD, '\0');
    bytes[0] = static_cast<char>(kind);
    // Level 300 goes out as 255, level -1 as 0.
    bytes[1] = static_cast<char>(std::min(std::max(level, 0), 255));
    std::memcpy(&bytes[2], &size, sizeof size);
    bytes.append(text, 0, size);
    return bytes;
}

} // namespace update
} // namespace orvantis
