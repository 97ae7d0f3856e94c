/*
 * Checks the JSON helpers: parsing from text and from files, writing compact text, reading members
 * with conversion, and reading web results. Failures differ by helper, and the tests fix which is
 * which: parsing gives a null pointer and a log line, the member helpers print to standard output
 * or throw, and the web result accessors fall back to defaults. Number formats, escapes and
 * messages are compared exactly, so a change in the library's output shows here.
 */
#include "test_support.hpp"
#include "json/JsonUtil.hpp"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <json/reader.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace orvantis;
using test_support::LogCapture;
using test_support::TempFolder;
using test_support::write_file;

namespace {

Json::Value parsed(const std::string& text)
{
    // Text that does not parse becomes a null value here, so a test cannot tell it from one that
    // holds nothing.
    const boost::shared_ptr<Json::Value> value = parse_json(text);
    return value ? *value : Json::Value();
}

TEST(ParseJson, ValuesWithoutElementsAndBadTextsGiveNothing)
{
    // These are valid JSON but have no elements, which parse_json() treats as a failure. The
    // reader itself found no error, so nothing follows "info:" in the log.
    for (const char* text : {"{}", "[]", "5", "true", "\"s\"", "null", "  {}  "}) {
        SCOPED_TRACE(text);
        const LogCapture log;
        EXPECT_FALSE(parse_json(text));
        EXPECT_EQ(log.text(), "[ERROR]: Parse json failed info:\n");
    }
    const LogCapture log;
    // Empty text also gives nothing but is not logged, unlike the texts above.
    EXPECT_FALSE(parse_json(""));
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(parse_json("nope"));
    // The reader's text spans lines: the log writes its line feeds escaped, on one line.
    EXPECT_EQ(log.text(), "[ERROR]: Parse json failed info:* Line 1, Column 1\\x0a"
                          "  Syntax error: value, object or array expected.\\x0a\n");
}

TEST(ParseJson, NestingBeyondTheReadersLimitIsAFailedParse)
{
    const LogCapture log;
    // 1001 is one level beyond the reader's limit of 1000. The reader throws there; parse_json()
    // has to turn that into a null pointer and a log line.
    for (std::size_t depth : {1001u, 5000u, 100000u}) {
        EXPECT_FALSE(parse_json(std::string(depth, '['))) << depth;
        // With every bracket closed the text is well formed, so only its depth can make it fail.
        EXPECT_FALSE(parse_json(std::string(depth, '[') + std::string(depth, ']'))) << depth;
    }
    EXPECT_TRUE(log.contains("[ERROR]: Parse json failed info:Exceeded stackLimit"));
    const std::string deep_enough = std::string(500, '[') + "1" + std::string(500, ']');
    EXPECT_TRUE(parse_json(deep_enough));
}

TEST(ParseJson, DocumentsWithElements)
{
    // A comment after the document does not spoil the parse.
    const boost::shared_ptr<Json::Value> object = parse_json("{\"a\": 1} // note");
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["a"].asInt(), 1);
    const boost::shared_ptr<Json::Value> array = parse_json("[\"x\", 2]");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->size(), 2u);
}

class LoadJsonFileTest : public ::testing::Test {
protected:
    LogCapture log_;
    TempFolder folder_;
};

TEST_F(LoadJsonFileTest, AnyValueOfAReadableFile)
{
    write_file(folder_ / "empty.json", "[]");
    // Unlike parse_json(), which refuses "[]", loading a file gives back an empty array, so a
    // caller can tell an empty list from a file that could not be read.
    const boost::shared_ptr<Json::Value> empty = load_json_file(folder_ / "empty.json");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isArray());
    EXPECT_EQ(empty->size(), 0u);

    write_file(folder_ / "items.json", "[{\"sid\": 3}]\n");
    const boost::shared_ptr<Json::Value> items = load_json_file(folder_ / "items.json");
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[0]["sid"].asInt(), 3);
    EXPECT_EQ(log_.text(), "");
}

TEST_F(LoadJsonFileTest, MissingBadAndTooDeepFiles)
{
    // A missing file is only a warning, while one that does not parse is logged as an error; both
    // give a null pointer.
    EXPECT_FALSE(load_json_file(folder_ / "missing.json"));
    EXPECT_TRUE(
        log_.contains("[WARNING]: file:\"" + (folder_ / "missing.json") + "\",not exist!\n"));

    write_file(folder_ / "bad.json", "{\"a\":");
    EXPECT_FALSE(load_json_file(folder_ / "bad.json"));
    EXPECT_TRUE(log_.contains("[ERROR]: Parse json failed info:* Line 1"));

    write_file(folder_ / "deep.json", std::string(20000, '['));
    // The depth limit holds for files as well, and the reader's exception does not reach the
    // caller.
    EXPECT_FALSE(load_json_file(folder_ / "deep.json"));
    EXPECT_TRUE(log_.contains("Exceeded stackLimit"));
}

TEST_F(LoadJsonFileTest, ARelativeNameIsTakenBesideTheExecutable)
{
    const test_support::FileBesideExecutable beside("json_util_test.json");
    write_file(beside.path(), "[1]");
    // The working directory is moved to a folder without the file, so a lookup there would fail
    // and only the one beside the executable can succeed.
    const test_support::WorkingDirectory elsewhere(folder_.path());
    const boost::shared_ptr<Json::Value> value = load_json_file(beside.name());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 1u);
}

TEST(JsonToString, CompactTextInByteOrderWithRawUtf8)
{
    Json::Value object;
    object["b"] = 1;
    object["a"] = "h\xC3\xA9 \"q\" \\ /\n\x01";
    object["\xE6\x88\x90"] = true;
    object["B"] = Json::Value(Json::arrayValue);
    object["n"] = Json::Value();
    object["o"]["z"] = -7;
    object["o"]["y"] = Json::Value(Json::objectValue);
    object["u"] = Json::UInt64(18446744073709551615ull);
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the
    // smallest value has no literal of its own.
    object["i"] = Json::Int64(-9223372036854775807ll - 1);
    // Members come out by the byte values of their names, not in the order set: B (0x42) before a
    // (0x61), and the name that starts with 0xE6 last.
    EXPECT_EQ(json_to_string(object),
              "{\"B\":[],\"a\":\"h\xC3\xA9 \\\"q\\\" \\\\ /\\n\\u0001\",\"b\":1,"
              "\"i\":-9223372036854775808,\"n\":null,\"o\":{\"y\":{},\"z\":-7},"
              "\"u\":18446744073709551615,\"\xE6\x88\x90\":true}\n");
    // The line feed ends the text of a single value too, not just of objects and arrays.
    EXPECT_EQ(json_to_string(Json::Value()), "null\n");
    EXPECT_EQ(json_to_string(Json::Value("成功")), "\"成功\"\n");
}

TEST(JsonToString, RealsAsTheDefaultStreamFormat)
{
    // Six significant digits: 1234567 becomes 1.23457e+06 and -3.14159265 loses its last digits.
    // 1.0 is written as 1, so reading it back gives an integer.
    const std::pair<double, const char*> cases[] = {
        {0.1, "0.1"}, {0.00001, "1e-05"}, {123456.0, "123456"},      {1234567.0, "1.23457e+06"},
        {1.0, "1"},   {2.5, "2.5"},       {-3.14159265, "-3.14159"}, {1e300, "1e+300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        Json::Value array(Json::arrayValue);
        array.append(c.first);
        // The same number twice, so one is followed by a comma and the other by the bracket, and
        // both must be formatted.
        array.append(c.first);
        EXPECT_EQ(json_to_string(array), std::string("[") + c.second + "," + c.second + "]\n");
        EXPECT_EQ(json_as_string(Json::Value(c.first)), c.second);
    }
    // Values a stream would write as no JSON number keep the library's forms.
    Json::Value specials(Json::arrayValue);
    specials.append(std::numeric_limits<double>::quiet_NaN());
    specials.append(std::numeric_limits<double>::infinity());
    specials.append(-std::numeric_limits<double>::infinity());
    // JSON has no form for these: NaN becomes null, and the infinities become numbers too large
    // for a double.
    EXPECT_EQ(json_to_string(specials), "[null,1e+9999,-1e+9999]\n");
}

TEST(JsonToString, TextParsesBackToTheSameValue)
{
    // The text is already compact with its names in byte order, so one comparison covers both
    // parsing and writing.
    const std::string text = "{\"a\":[1,\"x\",{\"k\":false}],\"c\":\"\xE2\x82\xAC\"}\n";
    EXPECT_EQ(json_to_string(parsed(text)), text);
}

// Field helpers: every member kind through every helper.
enum Outcome { VALUE, LEXICAL_THROW, JSON_THROW };

struct FieldCase {
    const char* member; // JSON text of the member "v"
    const char* helper;
    Outcome outcome;
    std::string result;  // the result as text when outcome is VALUE
    std::string printed; // what the helper writes on standard output
};

// Runs the helper of that name and brings its result to text, so one table can hold all types. A
// name that matches none of the five tested means bool.
std::string call(const char* helper, const Json::Value& object, const char* key)
{
    const std::string name = helper;
    if (name == "int")
        return std::to_string(json_get_int(object, key));
    if (name == "uint")
        return std::to_string(json_get_uint(object, key));
    if (name == "long")
        return std::to_string(json_get_long(object, key));
    if (name == "longlong")
        return std::to_string(json_get_longlong(object, key));
    if (name == "string")
        return json_get_string(object, key);
    return json_get_bool(object, key) ? "true" : "false";
}

TEST(JsonFieldHelpers, ConvertEveryKindOfMember)
{
    // This goes to standard output and not to the log, so the tests capture stdout.
    const std::string type_line = "json type is NOT the type you expected!\n";
    // Strings must be a number from end to end, so "4x", "" and " 4" throw. Reals are cut: 2.9
    // gives 2. The text "-1" as uint wraps to 4294967295, while the number -1 makes the library
    // throw. Numbers read as a string or bool go through int: 2.5 gives "2", 0.5 gives false, and
    // 3000000000 throws. Text read as bool must be a number too, so even "true" throws. Null,
    // arrays and objects give the type's zero value and print the line.
    const FieldCase cases[] = {
        {"\"42\"", "int", VALUE, "42", ""},
        {"\"+42\"", "int", VALUE, "42", ""},
        {"\"-42\"", "int", VALUE, "-42", ""},
        {"\"4x\"", "int", LEXICAL_THROW, "", ""},
        {"\"\"", "int", LEXICAL_THROW, "", ""},
        {"\" 4\"", "int", LEXICAL_THROW, "", ""},
        {"\"2147483648\"", "int", LEXICAL_THROW, "", ""},
        {"2.9", "int", VALUE, "2", ""},
        {"true", "int", VALUE, "1", ""},
        {"null", "int", VALUE, "0", type_line},
        {"[1]", "int", VALUE, "0", type_line},
        {"{\"a\":1}", "int", VALUE, "0", type_line},
        {"3000000000", "int", JSON_THROW, "", ""},
        {"1e10", "int", JSON_THROW, "", ""},
        {"\"-1\"", "uint", VALUE, "4294967295", ""},
        {"4294967295", "uint", VALUE, "4294967295", ""},
        {"-1", "uint", JSON_THROW, "", ""},
        {"\"9223372036854775807\"", "long", VALUE, "9223372036854775807", ""},
        {"-9223372036854775808", "long", VALUE, "-9223372036854775808", ""},
        {"\"9223372036854775808\"", "long", LEXICAL_THROW, "", ""},
        {"18446744073709551615", "long", JSON_THROW, "", ""},
        {"\"12\"", "longlong", VALUE, "12", ""},
        {"5000000000", "longlong", VALUE, "5000000000", ""},
        {"\"text\"", "string", VALUE, "text", ""},
        {"\"\"", "string", VALUE, "", ""},
        {"12", "string", VALUE, "12", ""},
        {"2.5", "string", VALUE, "2", ""},
        {"false", "string", VALUE, "0", ""},
        {"3000000000", "string", JSON_THROW, "", ""},
        {"null", "string", VALUE, "", type_line},
        {"\"1\"", "bool", VALUE, "true", ""},
        {"\"+0\"", "bool", VALUE, "false", ""},
        {"\"00\"", "bool", VALUE, "false", ""},
        {"\"yes\"", "bool", LEXICAL_THROW, "", ""},
        {"\"true\"", "bool", LEXICAL_THROW, "", ""},
        {"0.5", "bool", VALUE, "false", ""},
        {"-3", "bool", VALUE, "true", ""},
        {"true", "bool", VALUE, "true", ""},
        {"[]", "bool", VALUE, "false", type_line},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(std::string(c.helper) + " of " + c.member);
        Json::Value object;
        // The library's own reader builds the object, so these cases do not depend on
        // parse_json().
        ASSERT_TRUE(Json::Reader().parse(std::string("{\"v\":") + c.member + "}", object));
        testing::internal::CaptureStdout();
        // Stays empty when the helper throws, which is why the throwing rows have an empty result.
        std::string result;
        Outcome outcome = VALUE;
        try {
            // bad_lexical_cast is itself a std::exception, so it must be caught first or each
            // throw would count as JSON_THROW. Catching both also makes sure the capture below is
            // ended.
            result = call(c.helper, object, "v");
        } catch (const boost::bad_lexical_cast&) {
            outcome = LEXICAL_THROW;
        } catch (const std::exception&) {
            outcome = JSON_THROW;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(result, c.result);
    }
}

TEST(JsonFieldHelpers, MissingMembersAndNonObjects)
{
    const Json::Value object = parsed("{\"v\":1}");
    for (const char* helper : {"int", "uint", "long", "longlong", "string", "bool"}) {
        SCOPED_TRACE(helper);
        testing::internal::CaptureStdout();
        const std::string result = call(helper, object, "n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "json key:n NOT exist!\n");
        // The zero value of whichever type the helper returns.
        EXPECT_TRUE(result == "0" || result == "" || result == "false") << result;

        testing::internal::CaptureStdout();
        // A null value counts as an object without members: the same message, and no exception.
        call(helper, Json::Value(), "n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "json key:n NOT exist!\n");

        // An array or a number cannot be asked for a member, so here the library throws; callers
        // must check the shape of outside data first.
        EXPECT_THROW(call(helper, parsed("[1]"), "n"), std::exception);
        EXPECT_THROW(call(helper, Json::Value(3), "n"), std::exception);
    }
}

TEST(JsonAsString, TheSystemsTextOfEveryValueType)
{
    EXPECT_EQ(json_as_string(Json::Value()), "");
    EXPECT_EQ(json_as_string(Json::Value(Json::Int64(-9223372036854775807ll - 1))),
              "-9223372036854775808");
    EXPECT_EQ(json_as_string(Json::Value(Json::UInt64(18446744073709551615ull))),
              "18446744073709551615");
    EXPECT_EQ(json_as_string(Json::Value(0.1)), "0.1");
    EXPECT_EQ(json_as_string(Json::Value("成功")), "成功");
    // Here a bool gives its word, whereas json_get_string() gives "0" for false.
    EXPECT_EQ(json_as_string(Json::Value(true)), "true");
    EXPECT_EQ(json_as_string(Json::Value(false)), "false");
    // Even an empty array or object throws, and the caller sees the library's own message.
    for (Json::ValueType type : {Json::arrayValue, Json::objectValue}) {
        try {
            json_as_string(Json::Value(type));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Type is not convertible to string");
        }
    }
}

TEST(NumberToText, DefaultStreamFormatting)
{
    EXPECT_EQ(number_to_text(std::uint64_t(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(number_to_text(std::int64_t(-5)), "-5");
    EXPECT_EQ(number_to_text(3.14159265), "3.14159");
    // Integers keep all their digits, but a real is held to six: 1000000.0 needs seven and turns
    // to exponent form.
    EXPECT_EQ(number_to_text(1000000.0), "1e+06");
    EXPECT_EQ(number_to_text(1.5), "1.5");
}

TEST(WebResult, AccessorsNeverThrowOnOutsideShapes)
{
    const Json::Value ok = parsed("{\"success\":true,\"errorMsg\":\"\",\"data\":{\"k\":1}}");
    EXPECT_TRUE(web_result_success(ok));
    // The addresses are compared: the result refers to the member inside ok and is no copy, so it
    // must not outlive that value.
    EXPECT_EQ(&web_result_data(ok), &ok["data"]);
    EXPECT_EQ(web_result_error(ok), "");

    const Json::Value failed = parsed("{\"success\":0,\"errorMsg\":12}");
    EXPECT_FALSE(web_result_success(failed));
    // A message that is a number is turned to text instead of being refused.
    EXPECT_EQ(web_result_error(failed), "12");
    // Without a data member the reference is to the library's shared null value, so it stays
    // valid.
    EXPECT_EQ(&web_result_data(failed), &Json::Value::nullSingleton());

    // Success is judged by whether the value is empty or zero, not by conversion: "yes" and [1]
    // count as true and "" as false, where json_get_bool() would throw on "yes".
    EXPECT_TRUE(web_result_success(parsed("{\"success\":\"yes\"}")));
    EXPECT_FALSE(web_result_success(parsed("{\"success\":\"\"}")));
    EXPECT_TRUE(web_result_success(parsed("{\"success\":[1]}")));
    EXPECT_FALSE(web_result_success(parsed("{\"other\":1}")));
    EXPECT_FALSE(web_result_success(Json::Value()));
    // An array has no members to ask for, so each accessor gives its default: false, an empty text
    // or null.
    EXPECT_FALSE(web_result_success(parsed("[1]")));
    EXPECT_EQ(web_result_error(parsed("[1]")), "");
    EXPECT_TRUE(web_result_data(parsed("[1]")).isNull());

    const LogCapture log;
    // Takes the raw text: it must parse and its success must hold, and every failure on the way is
    // a plain false.
    EXPECT_TRUE(is_success_result("{\"success\":true}"));
    EXPECT_FALSE(is_success_result("{\"success\":false}"));
    EXPECT_FALSE(is_success_result("[true]"));
    EXPECT_FALSE(is_success_result("not json"));
    EXPECT_FALSE(is_success_result(""));
    EXPECT_FALSE(is_success_result(std::string(3000, '{')));
}

} // namespace
