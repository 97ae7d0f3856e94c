// Wire form of the command schema. Expected bytes follow the protobuf encoding rules
// (tag = number << 3 | wire type; varints little-endian base 128; sint64 ZigZag).
#include "WireTestUtil.hpp"
#include "protocol.pb.h"

#include <google/protobuf/io/coded_stream.h>

#include <gtest/gtest.h>

using wire_test::hex;
using wire_test::unhex;

namespace {

// Parses as the frame codec does: Clear, then merge from a coded stream over the bytes.
template <class Message> bool merge_from(Message& message, const std::string& bytes)
{
    // Merging adds to what the message already holds, so without this a message used twice would
    // keep fields from the first input.
    message.Clear();
    google::protobuf::io::CodedInputStream input(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return message.MergeFromCodedStream(&input);
}

std::string serialized(const google::protobuf::MessageLite& message)
{
    return hex(message.SerializeAsString());
}

} // namespace

// Each case sets fields on a new command and compares the exact bytes. For 5903 the tag is 08; the
// low seven bits are 15, sent as 8f with the continuation bit, and the remaining 46 is 2e. The
// sint64 field maps -1 to 1 and 1 to 2, whereas the plain int32 -1 is extended to 64 bits and
// takes ten bytes.
TEST(Protocol, ExchangeCommandFieldsSerialiseToTheirTags)
{
    struct Case {
        const char* name;
        void (*fill)(orvantis::ExchangeCommand_&);
        const char* bytes;
    };
    const Case cases[] = {
        {"action 5903", [](orvantis::ExchangeCommand_& c) { c.set_action(5903); }, "088f2e"},
        {"value -1", [](orvantis::ExchangeCommand_& c) { c.set_value(-1); }, "5801"},
        {"value 1", [](orvantis::ExchangeCommand_& c) { c.set_value(1); }, "5802"},
        {"result -1", [](orvantis::ExchangeCommand_& c) { c.set_result(-1); },
         "38ffffffffffffffffff01"},
        {"flag false is present", [](orvantis::ExchangeCommand_& c) { c.set_flag(false); }, "4000"},
        {"every field in order",
         [](orvantis::ExchangeCommand_& c) {
             // The setters run from field 12 down to field 1, so the expected bytes prove that the
             // output follows field numbers and not the order of the calls.
             c.set_extra("x");
             c.set_value(-2);
             c.set_type(10);
             c.set_data("d");
             c.set_flag(true);
             c.set_result(7);
             c.set_order(6);
             c.set_sessionid(5);
             c.set_exchangeid(4);
             c.set_channel(3);
             c.set_clientid(2);
             c.set_action(1);
         },
         "08011002180320042805300638074001"
         "4a0164"
         "500a"
         "5803"
         "620178"},
    };
    for (const Case& c : cases) {
        orvantis::ExchangeCommand_ command;
        c.fill(command);
        // Passing the expected text through unhex and hex brings it to the form that serialized
        // gives, whatever spacing the table uses.
        EXPECT_EQ(serialized(command), hex(unhex(c.bytes))) << c.name;
        EXPECT_EQ(command.ByteSizeLong(), unhex(c.bytes).size()) << c.name;
    }
}

TEST(Protocol, TypeNameIsThePackagedMessageName)
{
    EXPECT_EQ(orvantis::ExchangeCommand_().GetTypeName(), "orvantis.ExchangeCommand_");
    EXPECT_EQ(orvantis::Login_().GetTypeName(), "orvantis.Login_");
}

TEST(Protocol, ParsingFollowsTheWireRules)
{
    struct Case {
        const char* name;
        const char* input;
        bool parses;
        const char* reserialised; // when it parses
    };
    // A zero or end-group tag stops the merge with success, so the "1005" behind it is not read.
    // The five-byte varint holds 0xffffffff, which becomes -1 as an int32 and is written back in
    // ten bytes. Tag 68 is field 13 as a varint, 6b and 6c open and close a group of that number,
    // and 0a is field 1 with a length where a varint is declared.
    const Case cases[] = {
        {"empty body", "", true, ""},
        {"zero tag ends the message", "0801 00 1005", true, "0801"},
        {"end-group tag ends the message", "0801 0c 1005", true, "0801"},
        {"a later value replaces an earlier one", "0801 0802", true, "0802"},
        {"fields in any order", "1002 0801", true, "08011002"},
        {"int32 from a five-byte varint", "38ffffffff0f", true, "38ffffffffffffffffff01"},
        {"unknown field 13 is written after field 12", "6805 0801 620142", true, "0801620142 6805"},
        {"known number with another wire type is unknown", "0a0141 1001", true, "1001 0a0141"},
        {"unknown group is kept", "0801 6b 0801 6c", true, "0801 6b08016c"},
        {"truncated varint", "08", false, ""},
        {"truncated bytes", "4a0541", false, ""},
        {"eleven-byte varint", "08ffffffffffffffffffff01", false, ""},
        {"unterminated group", "6b0801", false, ""},
    };
    for (const Case& c : cases) {
        orvantis::ExchangeCommand_ command;
        // An assertion, as the content of a message after an unexpected parse result would say
        // nothing more.
        ASSERT_EQ(merge_from(command, unhex(c.input)), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(serialized(command), hex(unhex(c.reserialised))) << c.name;
        }
    }
}

TEST(Protocol, ClearDropsFieldsAndUnknownFields)
{
    orvantis::ExchangeCommand_ command;
    // 6805 is unknown field 13; the size of 0 below shows that it was dropped together with the
    // action.
    ASSERT_TRUE(merge_from(command, unhex("0801 6805")));
    command.Clear();
    EXPECT_FALSE(command.has_action());
    EXPECT_EQ(command.ByteSizeLong(), 0u);
}

TEST(Protocol, CopiesKeepUnknownFields)
{
    orvantis::ExchangeCommand_ received;
    // The unknown field comes first in the input, yet both copies write it after the known one.
    ASSERT_TRUE(merge_from(received, unhex("6805 0801")));
    const orvantis::ExchangeCommand_ copied(received);
    orvantis::ExchangeCommand_ assigned;
    assigned.CopyFrom(received);
    EXPECT_EQ(serialized(copied), "08016805");
    EXPECT_EQ(serialized(assigned), "08016805");
}

TEST(Protocol, LoginEnumerationOutsideItsValuesIsUnknown)
{
    orvantis::Login_ login;
    // 38 is the tag of field 7. The value 2 is not declared in the enumeration, so the parse
    // succeeds, the field counts as absent, and its bytes are kept and written back.
    ASSERT_TRUE(merge_from(login, unhex("3802")));
    EXPECT_FALSE(login.has_mode());
    EXPECT_EQ(serialized(login), "3802");

    ASSERT_TRUE(merge_from(login, unhex("3801")));
    EXPECT_TRUE(login.has_mode());
    EXPECT_EQ(login.mode(), orvantis::Login_::MODE_OTHER);
}

TEST(Protocol, PackedRepeatedFieldAcceptsBothFormsAndWritesPacked)
{
    // Tag 20 is field 4 as a single varint, tag 22 the same field as a packed run with its length.
    // The third input mixes both forms. 9601 is 22 + 128 = 150.
    for (const char* input : {"2001 2002 209601", "2204 0102 9601", "2001 2203 029601"}) {
        orvantis::RecvReportResponse_ report;
        ASSERT_TRUE(merge_from(report, unhex(input))) << input;
        ASSERT_EQ(report.ids_size(), 3) << input;
        EXPECT_EQ(report.ids(0), 1u);
        EXPECT_EQ(report.ids(1), 2u);
        EXPECT_EQ(report.ids(2), 150u);
        EXPECT_EQ(serialized(report), "220401029601") << input;
    }
}

TEST(Protocol, UnpackedRepeatedFieldIsWrittenElementByElement)
{
    orvantis::HolePunchItem_ item;
    item.add_ports(1);
    item.add_ports(-1);
    // The tag 18 is repeated before each element, and the negative port takes the full ten bytes.
    EXPECT_EQ(serialized(item), "1801"
                                "18ffffffffffffffffff01");
}

TEST(Protocol, DefaultsAreReadButNotWritten)
{
    const orvantis::Login_ login;
    EXPECT_EQ(login.action(), 6010);
    EXPECT_FALSE(login.has_action());
    // A getter may return 6010 while the field is absent; a receiver gets nothing on the wire and
    // relies on the same default in its own schema.
    EXPECT_EQ(login.ByteSizeLong(), 0u);
    EXPECT_EQ(orvantis::LoginResponse_().interval(), 10);
    EXPECT_EQ(orvantis::SessionParams_().timeout(), 1000);
    EXPECT_EQ(orvantis::SessionParams_().tries(), 1);
    EXPECT_EQ(orvantis::ChannelParams_().channels(), 10u);
    EXPECT_EQ(orvantis::NodeReportResponse_().action(), 0);
    EXPECT_EQ(orvantis::ExchangeCommand_().action(), 0);
}

TEST(Protocol, SubMessagesMergeAndRepeatedMessagesAppend)
{
    orvantis::TransferParams_ params;
    // Field 2 comes twice, first with channels 5 and then with flags 7. A singular message is
    // merged, so both values remain.
    ASSERT_TRUE(merge_from(params, unhex("1202 0805"
                                         "1202 1007")));
    EXPECT_EQ(params.channel().channels(), 5u);
    EXPECT_EQ(params.channel().flags(), 7u);
    EXPECT_FALSE(params.has_local());
    // Reading an absent sub-message gives its defaults and does not make it present.
    EXPECT_EQ(params.local().timeout(), 1000);

    orvantis::P2PNatRequest_ request;
    ASSERT_TRUE(merge_from(request, unhex("1202 1801"
                                          "1202 1802")));
    // The same byte layout with a repeated field gives two items instead of one merged item.
    ASSERT_EQ(request.items_size(), 2);
    EXPECT_EQ(request.items(1).port(), 2);
}
