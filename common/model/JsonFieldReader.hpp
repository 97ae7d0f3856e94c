#pragma once

#include <json/value.h>

#include <cstdint>
#include <exception>
#include <string>

namespace orvantis {

// Reads the fields of one record from JSON that others wrote. The field helpers
// throw on values that do not convert (and jsoncpp throws on a value that is not
// an object); here such a field logs an ERROR naming its key, reads as 0 or "",
// and marks the whole read as failed, so that no exception leaves a reader.
class JsonFieldReader {
public:
    // A value that is neither an object nor null fails the read at once. With problem, no
    // line is logged: the first failure's text goes there instead (for data that a sender
    // may send in any number).
    explicit JsonFieldReader(const Json::Value& object, std::string* problem = nullptr);

    bool has(const char* key);
    // True when key is present; otherwise logs missing as an ERROR (unless the read has
    // already failed) and returns false.
    bool require(const char* key, const char* missing);
    int get_int(const char* key);
    unsigned get_uint(const char* key);
    std::int64_t get_int64(const char* key);
    bool get_bool(const char* key);
    std::string get_string(const char* key);
    // The member itself, or null when it is absent or the value is not an object.
    const Json::Value& member(const char* key);
    // The array member key, or null when it is absent; a member that is not an array
    // fails the read and gives null.
    const Json::Value& array_member(const char* key);
    // Calls read on each element of the array member key; a missing member has none, a
    // member that is not an array or an element that read throws on fails the read.
    template <class Read> bool read_elements(const char* key, Read read);
    // Marks the read as failed with an ERROR line naming the key.
    void fail(const char* key, const char* reason);
    // Logs text as an ERROR, or keeps it as the problem when there is none yet.
    template <class... Pieces> void report(const Pieces&... pieces);

    // False once any field failed to convert.
    bool ok() const { return ok_; }

private:
    template <class Read> auto guarded(const char* key, Read read) -> decltype(read());

    const Json::Value& object_;
    std::string* problem_;
    bool ok_ = true;
};

template <class Read> bool JsonFieldReader::read_elements(const char* key, Read read)
{
    const Json::Value& list = array_member(key);
    try {
        for (const Json::Value& element : list)
            read(element);
    } catch (const std::exception& e) {
        fail(key, e.what());
        return false;
    }
    return ok_;
}

} // namespace orvantis
