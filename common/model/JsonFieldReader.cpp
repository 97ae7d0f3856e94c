/*
 * Reads fields from a JSON value and turns conversion exceptions into a failed state that the
 * caller asks for once, at the end. The typed getters and has run their access through guarded,
 * which calls fail on an exception, and fail passes the text to report. The value is held by
 * reference and must outlive the reader.
 */
#include "model/JsonFieldReader.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "json/JsonUtil.hpp"

#include <exception>
#include <initializer_list>
#include <sstream>

namespace orvantis {

JsonFieldReader::JsonFieldReader(const Json::Value& object, std::string* problem)
    : object_(object), problem_(problem)
{
    // Null is let through and acts as an object without members.
    if (!object_.isObject() && !object_.isNull()) {
        ok_ = false;
        // Tested first because writing the whole value out as text is wasted work when nobody will
        // see it.
        if (problem_ || should_log(LOG_ERROR))
            report("Json value is not an object:", outside(json_to_string(object_)).text());
    }
}

template <class... Pieces> void JsonFieldReader::report(const Pieces&... pieces)
{
    if (!problem_) {
        log_error(pieces...);
        return;
    }
    // Only the first failure is kept, as later ones may just follow from it.
    if (problem_->empty()) {
        std::ostringstream text;
        (void)std::initializer_list<int>{((text << pieces), 0)...};
        *problem_ = text.str();
    }
}

template <class Read> auto JsonFieldReader::guarded(const char* key, Read read) -> decltype(read())
{
    // Skips only values that are no object, already reported by the constructor. After a single
    // bad field the next ones are still read.
    if (!ok_ && !object_.isObject() && !object_.isNull())
        return decltype(read())();
    try {
        return read();
    } catch (const std::exception& e) {
        fail(key, e.what());
        return decltype(read())();
    }
}

void JsonFieldReader::fail(const char* key, const char* reason)
{
    ok_ = false;
    report("Bad json value for key:", key, ",info:", reason);
}

bool JsonFieldReader::has(const char* key)
{
    return guarded(key, [&] { return object_.isMember(key); });
}

// An absent key does not change ok(), so the caller must act on the returned false.
bool JsonFieldReader::require(const char* key, const char* missing)
{
    if (has(key))
        return true;
    // When has itself failed, the cause is already reported and a missing-key message would
    // mislead.
    if (ok_)
        report(missing);
    return false;
}

int JsonFieldReader::get_int(const char* key)
{
    return guarded(key, [&] { return json_get_int(object_, key); });
}

unsigned JsonFieldReader::get_uint(const char* key)
{
    return guarded(key, [&] { return json_get_uint(object_, key); });
}

std::int64_t JsonFieldReader::get_int64(const char* key)
{
    return guarded(key, [&] { return json_get_long(object_, key); });
}

bool JsonFieldReader::get_bool(const char* key)
{
    return guarded(key, [&] { return json_get_bool(object_, key); });
}

std::string JsonFieldReader::get_string(const char* key)
{
    return guarded(key, [&] { return json_get_string(object_, key); });
}

const Json::Value& JsonFieldReader::member(const char* key)
{
    if (!object_.isObject())
        return Json::Value::nullSingleton();
    return object_[key];
}

const Json::Value& JsonFieldReader::array_member(const char* key)
{
    const Json::Value& list = member(key);
    if (list.isNull() || list.isArray())
        return list;
    fail(key, "not an array");
    return Json::Value::nullSingleton();
}

} // namespace orvantis
