#pragma once

// JSON helpers over jsoncpp.
//
// parse_json and load_json_file never throw: a text that is not JSON (nesting beyond
// the reader's limit included) is logged and gives an empty pointer.
//
// The field helpers json_get_* and json_as_string DO throw: boost::bad_lexical_cast
// for a text member that is not a number (or boolean) of the target type, and the
// std::exception subclasses of jsoncpp (Json::LogicError) for a number out of the
// target's range. jsoncpp 1.9.5 also throws from isMember, so from every field helper,
// when the object is neither an object nor null. Every caller that reads outside
// input (files, datagrams, HTTP answers, requests) catches std::exception at its
// boundary.

#include <boost/shared_ptr.hpp>

#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvantis {

// Key names of the family's web results.
constexpr const char* JSON_KEY_SUCCESS = "success";
constexpr const char* JSON_KEY_ERROR_MSG = "errorMsg";
constexpr const char* JSON_KEY_DATA = "data";
constexpr const char* JSON_KEY_FIELD_ID = "fieldId";
constexpr const char* JSON_KEY_ATTRIBUTE = "attribute";

// The parsed value, or empty for an empty text (not logged), a text that is not JSON
// or a value without elements (a scalar, [] or {}), both logged at ERROR.
boost::shared_ptr<Json::Value> parse_json(const std::string& text);
// The same without a line: why the text gives no value goes to problem.
boost::shared_ptr<Json::Value> parse_json(const std::string& text, std::string& problem);
// The value read from the file (any value, [] included), or empty (logged); a relative
// name is taken beside the executable.
boost::shared_ptr<Json::Value> load_json_file(const std::string& file_name);
// The compact text: one line, members in byte order of their names, non-ASCII as raw
// UTF-8, reals as a default-formatted stream writes them, and a final "\n".
std::string json_to_string(const Json::Value& value);

// Field helpers. A missing member prints "json key:<key> NOT exist!", a null, array
// or object member "json type is NOT the type you expected!", on standard output;
// both give 0, "" or false. A text member is converted with boost::lexical_cast, a
// number or boolean by jsoncpp. See the top of this header for what they throw.
int json_get_int(const Json::Value& object, const char* key);
unsigned json_get_uint(const Json::Value& object, const char* key);
std::int64_t json_get_long(const Json::Value& object, const char* key);
long long json_get_longlong(const Json::Value& object, const char* key);
// A text member unchanged; a number or boolean as the decimal text of its int value.
std::string json_get_string(const Json::Value& object, const char* key);
// A text "0"/"1" (lexical_cast), a boolean unchanged, a number by its int value != 0.
bool json_get_bool(const Json::Value& object, const char* key);

// The system's text of a value: "" for null, decimal integers, reals as
// number_to_text(double), strings unchanged, "true"/"false"; throws std::runtime_error
// "Type is not convertible to string" for an array or object.
std::string json_as_string(const Json::Value& value);
// A number as a string stream with default formatting writes it (reals: at most 6
// significant digits, "%g"-style).
std::string number_to_text(std::uint64_t value);
std::string number_to_text(std::int64_t value);
std::string number_to_text(double value);

// The member "data" of a web result, or the shared null value.
const Json::Value& web_result_data(const Json::Value& result);
// The text of the member "errorMsg", "" when there is none.
std::string web_result_error(const Json::Value& result);
// The truth of the member "success"; false when the result is not an object or lacks it.
bool web_result_success(const Json::Value& result);
// web_result_success of the parsed text; false when the text gives no document.
bool is_success_result(const std::string& text);

} // namespace orvantis
