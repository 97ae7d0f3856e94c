/*
 * Reads JSON from text or files, writes it compactly, and fetches typed members. Parsing goes
 * through read_json, which turns reader exceptions into messages, so callers get a null pointer on
 * failure. The json_get functions share get_field, which prints a complaint and returns a zero
 * value for a missing or unusable member but lets conversion errors throw. The web_result
 * functions read members of a result object quietly, without printing when one is missing.
 */
#include "json/JsonUtil.hpp"

#include "log/Logger.hpp"
#include "util/PathUtil.hpp"

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace orvantis {

namespace {

typedef boost::shared_ptr<Json::Value> value_ptr;

// Parses the whole stream or text; false with the reader's messages on failure,
// also when the reader throws (nesting beyond its limit).
template <class Input> bool read_json(Input&& input, Json::Value& value, std::string& errors)
{
    Json::Reader reader;
    try {
        // On failure value may be partly filled, so it must not be used then.
        if (reader.parse(input, value, true))
            return true;
        errors = reader.getFormattedErrorMessages();
    } catch (const std::exception& e) {
        errors = e.what();
    }
    return false;
}

std::unique_ptr<Json::StreamWriter> compact_writer()
{
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the whole document on one line.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["commentStyle"] = "None";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// Containers and finite reals are written here, every other value by jsoncpp, whose
// own reals carry 17 significant digits.
void write_compact(const Json::Value& value, Json::StreamWriter& writer, std::ostream& out)
{
    if (value.isObject()) {
        out << '{';
        for (Json::Value::const_iterator member = value.begin(); member != value.end(); ++member) {
            if (member != value.begin())
                out << ',';
            // The name goes through the writer as a string value, which quotes and escapes it.
            writer.write(Json::Value(member.name()), &out);
            out << ':';
            write_compact(*member, writer, out);
        }
        out << '}';
    } else if (value.isArray()) {
        out << '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            if (i > 0)
                out << ',';
            write_compact(value[i], writer, out);
        }
        // Infinities and NaN fail this test and are left to the writer.
        out << ']';
    } else if (value.type() == Json::realValue && std::isfinite(value.asDouble())) {
        // 0.1 comes out as 0.1, where 17 digits would give 0.10000000000000001.
        out << number_to_text(value.asDouble());
    } else {
        writer.write(value, &out);
    }
}

template <class Number> std::string stream_text(Number value)
{
    std::ostringstream text;
    // A new stream takes the global locale, which could add digit grouping or a decimal comma and
    // break the JSON.
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// The member, or null after printing why there is no usable one.
const Json::Value* usable_member(const Json::Value& object, const char* key)
{
    // find gives null for a missing key, which keeps absence apart from a stored null. It throws
    // when object is neither an object nor null.
    const Json::Value* member = object.find(key, key + std::strlen(key));
    if (!member) {
        std::cout << "json key:" << key << " NOT exist!" << std::endl;
        return nullptr;
    }
    if (member->isNull() || member->isArray() || member->isObject()) {
        std::cout << "json type is NOT the type you expected!" << std::endl;
        return nullptr;
    }
    return member;
}

template <class Result, class Convert>
Result get_field(const Json::Value& object, const char* key, Convert convert)
{
    const Json::Value* member = usable_member(object, key);
    if (!member)
        return Result();
    // Texts are converted as a whole: "12" gives 12 for an int, while "12x" throws
    // bad_lexical_cast. For bool only "1" and "0" convert, so "true" throws.
    if (member->isString())
        return boost::lexical_cast<Result>(member->asString());
    return convert(*member);
}

// A value's truth as the family's web results use it: numbers other than 0, true,
// non-empty texts and containers.
bool truth_of(const Json::Value& value)
{
    switch (value.type()) {
    case Json::booleanValue: return value.asBool();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return value.asDouble() != 0.0;
    // Any non-empty text counts as true, even "false" or "0".
    case Json::stringValue: return !value.asString().empty();
    case Json::arrayValue:
    case Json::objectValue: return value.size() != 0;
    default: return false;
    }
}

const Json::Value* web_result_member(const Json::Value& result, const char* key)
{
    // The type check comes first because find throws on arrays and scalars; such results count as
    // having no members.
    return result.isObject() ? result.find(key, key + std::strlen(key)) : nullptr;
}

} // namespace

value_ptr parse_json(const std::string& text)
{
    std::string problem;
    const value_ptr value = parse_json(text, problem);
    // Empty text gives null without a log line.
    if (!value && !text.empty())
        log_error("Parse json failed info:", problem);
    return value;
}

value_ptr parse_json(const std::string& text, std::string& problem)
{
    if (text.empty())
        return value_ptr();
    const value_ptr value = boost::make_shared<Json::Value>();
    // size() is 0 for {} and [] and also for scalars such as 5, so these give null as well, with
    // problem left as the caller passed it.
    if (!read_json(text, *value, problem) || value->size() == 0)
        return value_ptr();
    return value;
}

value_ptr load_json_file(const std::string& file_name)
{
    const boost::filesystem::path path = get_full_path(file_name);
    boost::system::error_code error;
    // The overload taking an error code makes a failed status query end in the warning, not an
    // exception.
    if (!boost::filesystem::exists(boost::filesystem::status(path, error)) || error) {
        log_warning("file:", path, ",not exist!");
        return value_ptr();
    }
    std::ifstream input(path.string(), std::ios::in | std::ios::binary);
    if (!input.is_open()) {
        log_warning("Open file failed, path:", path, ",not exist!");
        return value_ptr();
    }
    const value_ptr value = boost::make_shared<Json::Value>();
    std::string errors;
    if (!read_json(input, *value, errors)) {
        log_error("Parse json failed info:", errors);
        return value_ptr();
    }
    // Unlike parse_json, this accepts an empty object or a scalar, so a non-null result may have
    // no members.
    return value;
}

std::string json_to_string(const Json::Value& value)
{
    const std::unique_ptr<Json::StreamWriter> writer = compact_writer();
    std::ostringstream text;
    write_compact(value, *writer, text);
    // The output ends with a newline, which callers comparing or joining texts must allow for.
    text << '\n';
    return text.str();
}

int json_get_int(const Json::Value& object, const char* key)
{
    // asInt cuts a real's fraction, so 3.7 gives 3, and throws when the number does not fit an
    // int.
    return get_field<int>(object, key, [](const Json::Value& v) { return v.asInt(); });
}

unsigned json_get_uint(const Json::Value& object, const char* key)
{
    return get_field<unsigned>(object, key, [](const Json::Value& v) { return v.asUInt(); });
}

std::int64_t json_get_long(const Json::Value& object, const char* key)
{
    return get_field<std::int64_t>(object, key,
                                   [](const Json::Value& v) { return std::int64_t(v.asInt64()); });
}

long long json_get_longlong(const Json::Value& object, const char* key)
{
    return get_field<long long>(
        object, key, [](const Json::Value& v) { return static_cast<long long>(v.asInt64()); });
}

std::string json_get_string(const Json::Value& object, const char* key)
{
    // Numbers pass through int: 3.7 gives "3" and true gives "1". json_as_string keeps them as
    // "3.7" and "true".
    return get_field<std::string>(object, key,
                                  [](const Json::Value& v) { return std::to_string(v.asInt()); });
}

bool json_get_bool(const Json::Value& object, const char* key)
{
    // A real is cut to an int first, so 0.5 is false here although truth_of takes it as true.
    return get_field<bool>(object, key, [](const Json::Value& v) { return v.asInt() != 0; });
}

std::string json_as_string(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue: return std::string();
    case Json::intValue: return number_to_text(std::int64_t(value.asInt64()));
    case Json::uintValue: return number_to_text(std::uint64_t(value.asUInt64()));
    case Json::realValue: return number_to_text(value.asDouble());
    case Json::stringValue: return value.asString();
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    // Reached by arrays and objects, so callers must be ready for the exception.
    default: throw std::runtime_error("Type is not convertible to string");
    }
}

std::string number_to_text(std::uint64_t value) { return stream_text(value); }

std::string number_to_text(std::int64_t value) { return stream_text(value); }

// The stream's default of six significant digits applies: 3.0 gives "3" and 1234567.0 gives
// "1.23457e+06".
std::string number_to_text(double value) { return stream_text(value); }

const Json::Value& web_result_data(const Json::Value& result)
{
    const Json::Value* data = web_result_member(result, JSON_KEY_DATA);
    // The reference points into result, so it lives only as long as result does; the fallback is
    // jsoncpp's shared null value.
    return data ? *data : Json::Value::nullSingleton();
}

std::string web_result_error(const Json::Value& result)
{
    const Json::Value* error = web_result_member(result, JSON_KEY_ERROR_MSG);
    // A null message gives an empty text, as a missing one does, but an array or object makes
    // json_as_string throw.
    return error ? json_as_string(*error) : std::string();
}

bool web_result_success(const Json::Value& result)
{
    const Json::Value* success = web_result_member(result, JSON_KEY_SUCCESS);
    return success && truth_of(*success);
}

bool is_success_result(const std::string& text)
{
    const value_ptr result = parse_json(text);
    // Text that does not parse counts as failure, so false does not tell a bad reply from a
    // reported error.
    return result && web_result_success(*result);
}

} // namespace orvantis
