/*
 * Cuts a pipe's byte stream back into the records that ScriptRecord::encode made, keeping an
 * unfinished one in pending_ between calls, until a malformed head sets broken_ for good.
 */
#include "script/ScriptRecordReader.hpp"

#include <cstdint>
#include <cstring>

namespace orvantis {
namespace update {

namespace {

bool known_kind(unsigned char kind)
{
    return kind >= ScriptRecord::LINE && kind <= ScriptRecord::FAILED;
}

} // namespace

void ScriptRecordReader::feed(const char* bytes, std::size_t size, const Take& take)
{
    if (broken_)
        return;
    pending_.append(bytes, size);
    std::size_t at = 0;
    while (pending_.size() - at >= ScriptRecord::HEAD) {
        const unsigned char kind = static_cast<unsigned char>(pending_[at]);
        std::uint32_t length = 0;
        std::memcpy(&length, &pending_[at + 2], sizeof length);
        // Checked before waiting for the text, so that a bad length cannot make pending_ grow
        // towards it.
        if (!known_kind(kind) || length > ScriptRecord::TEXT_LIMIT) {
            broken_ = true;
            pending_.clear();
            pending_.shrink_to_fit();
            return;
        }
        if (pending_.size() - at - ScriptRecord::HEAD < length)
            break; // the rest of the record comes later
        ScriptRecord record;
        record.kind = static_cast<ScriptRecord::Kind>(kind);
        record.level = static_cast<unsigned char>(pending_[at + 1]);
        record.text.assign(pending_, at + ScriptRecord::HEAD, length);
        at += ScriptRecord::HEAD + length;
        take(record);
    }
    // With 15 bytes pending and a first text of 4, at is 10 and 5 bytes stay, too few for a head.
    pending_.erase(0, at);
}

} // namespace update
} // namespace orvantis
