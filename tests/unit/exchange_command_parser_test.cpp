// Frames of the command codec. Expected bytes were computed with the Python reference of
// the wire format under the throwaway key "unit-test-key", e.g.:
//   cd tests/e2e && python3 -c 'import wire; print(wire.pack_command(
//       {"action": 8000, "data": "hi"}, b"unit-test-key").hex())'
// REG_* is {"action": 5915, "sessionid": 7, "exchangeid": 7, "order": 1700000000,
// "data": REG_DATA}: wire.encode_command(...) and wire.pack_command(..., key).
#include "WireTestUtil.hpp"
#include "exchange/CommandCipher.hpp"
#include "exchange/ExchangeCommandParser.hpp"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using orvantis::ExchangeCommand;
using orvantis::ExchangeCommandParser;
using wire_test::hex;
using wire_test::unhex;

namespace {

typedef boost::shared_ptr<ExchangeCommand> CommandPtr;
typedef boost::asio::ip::udp::endpoint Endpoint;

// Every enciphered constant below depends on this key, so changing it means computing them all
// again.
const char* const TEST_KEY = "unit-test-key";
const char* const REG_DATA =
    "{\"sid\":12,\"osid\":2,\"ver\":10014,\"guard\":3,\"host\":\"/opt/orvantis/client/bin/"
    "orvantis_client\",\"interval\":18000,\"ginterval\":300,\"port\":9140,\"name\":\"client of "
    "the unit test\"}";
// The envelope in clear: 08 9b2e is action 5915 (0x1b + 0x2e * 128), and 4a a901 opens the data of
// 169 bytes. The whole body is 185 bytes.
const char* const REG_BODY =
    "089b2e200728073080e2cfaa064aa9017b22736964223a31322c226f736964223a322c22766572223a3130"
    "3031342c226775617264223a332c22686f7374223a222f6f70742f6f7276616e7469732f636c69656e742f"
    "62696e2f6f7276616e7469735f636c69656e74222c22696e74657276616c223a31383030302c2267696e74"
    "657276616c223a3330302c22706f7274223a393134302c226e616d65223a22636c69656e74206f66207468"
    "6520756e69742074657374227d";
// The length field b9000000 is 185, so the frame takes 8 + 185 = 193 bytes. Enciphering changes
// the body's bytes but not its size.
const char* const REG_FRAME =
    "04688648b90000006e98da0ff7cb8d46020b40cb0e00c7b94c61de9126fe5da01bffcb4b7a5ef42c6d21cd"
    "8d8f33583c6545bbeb65d34505dd890587d950638970653ae047143d5e9f1a4cd0a93a586a867a10627c87"
    "cdbbe5194ab44e44bb1962846baf8318cd3dd1b6989cf494e1a8033ae3e2481f160df4ba2d7cf5e5731f19"
    "0c68d16926b4cc6f5003594a0e30c635123003688a879ae19eae68ffb487be0a342087c9fd53e7ac6325cf"
    "5ca4d1aa61c31f4b0faf3f621b0ecf4ad1247851eb";
// {"action": 8000, "data": "hi"} in clear, and the same body enciphered under luck 04.
const char* const CLEAR_8000 = "036886480700000008c03e4a026869";
// Senders put 8000 in clear, so pack does not produce this frame. It exists to show that the
// receiver goes by the luck number alone.
const char* const CIPHERED_8000 = "04688648070000006ec3ca65f28be3";
// {"action": 5913, "data": "hi"} in clear under luck 03, and as packed (enciphered).
const char* const CLEAR_5913 = "036886480700000008992e4a026869";
const char* const PACKED_5913 = "04688648070000006e9ada65f28be3";
const char* const BODY_8000 = "08c03e4a026869";
const char* const BODY_5913 = "08992e4a026869";

// A clear frame whose body is {"action": 8000, "data": "x" * (body_size - 6)}.
std::string long_clear_frame(std::uint32_t body_size)
{
    // The header is two little-endian 32-bit numbers: the luck number, then the body length. A
    // length of 1500 (0x5DC) is written dc 05 00 00.
    std::string frame = unhex("03688648");
    for (int shift = 0; shift < 32; shift += 8)
        frame += static_cast<char>((body_size >> shift) & 0xFF);
    // The body spends 6 bytes before the data: 3 on the action, 1 on the data tag and 2 on the
    // data length.
    const std::uint32_t data_size = body_size - 6;
    frame += unhex("08c03e4a");
    // The data length is always written as a two-byte varint, low seven bits first, so data_size
    // must lie between 128 and 16383. For 1494 the bytes are d6 0b: 1494 = 11 * 128 + 86, and 86
    // with the top bit set is 0xd6.
    frame += static_cast<char>(0x80 | (data_size & 0x7F));
    frame += static_cast<char>(data_size >> 7);
    return frame + std::string(data_size, 'x');
}

// An envelope with data and, unless with_action is false, an action.
CommandPtr make_command(int action, const std::string& data, bool with_action = true)
{
    // Leaving the action unset differs from setting it to 0: an unset field adds no bytes to the
    // body.
    const CommandPtr command = boost::make_shared<ExchangeCommand>();
    if (with_action)
        command->set_action(action);
    command->set_data(data);
    return command;
}

struct Datagram {
    std::string bytes;
    Endpoint sender;
};

Endpoint sender_a()
{
    return Endpoint(boost::asio::ip::address_v4::loopback(), 4001);
}
// Differs from sender_a in the port alone, so the tests that use both show that the port is part
// of a sender's identity.
Endpoint sender_b()
{
    return Endpoint(boost::asio::ip::address_v4::loopback(), 4002);
}

Datagram from_a(const std::string& bytes)
{
    return Datagram{bytes, sender_a()};
}

// Feeds datagrams as the exchange does: after a complete frame the rest of the datagram
// is parsed again; after an error the rest is dropped.
class Feeder {
public:
    explicit Feeder(bool accept = true)
    {
        // The callback keeps a pointer to this Feeder, so the object has to stay where it was
        // built for as long as its parser is used. The envelope is serialised at once, which
        // records its content as it was during the call.
        parser_.set_callback([this, accept](const CommandPtr& command) {
            commands.push_back(hex(command->SerializeAsString()));
            return accept;
        });
    }
    void feed(const Datagram& datagram)
    {
        const unsigned char* begin = reinterpret_cast<const unsigned char*>(datagram.bytes.data());
        const unsigned char* end = begin + datagram.bytes.size();
        std::string steps;
        // An empty datagram makes no parse call and adds an empty string to the trace. Otherwise
        // each round starts where the last complete frame ended, so the offsets grow within one
        // datagram: two frames of 15 bytes give "1@15 1@30".
        for (const unsigned char* position = begin; position != end;) {
            const ExchangeCommandParser::Result result =
                parser_.parse_from(datagram.sender, position, end);
            if (!steps.empty())
                steps += ' ';
            // The offset counts from the start of this datagram, not of the frame. A frame split
            // after 3 of its 15 bytes therefore gives "2@3" and then "1@12". Status 1 is a
            // complete frame, 2 asks for more bytes and 0 is an error.
            steps += std::to_string(result.first) + "@" + std::to_string(result.second - begin);
            if (result.first != ExchangeCommandParser::PARSE_COMPLETE)
                break;
            position = result.second;
        }
        trace.push_back(steps);
    }

    ExchangeCommandParser parser_;
    std::vector<std::string> trace;    // per datagram: status@offset of each parse call
    std::vector<std::string> commands; // serialised envelopes handed to the callback
};

class ParserTest : public ::testing::Test {
protected:
    // The key is set by a free function and not per parser, so it is shared by all tests. Setting
    // it before each one undoes what an earlier test did to it.
    void SetUp() override { orvantis::set_command_key(TEST_KEY); }
    wire_test::LogCapture log;
};

} // namespace

TEST_F(ParserTest, FrameCases)
{
    const std::string clear = unhex(CLEAR_8000);
    const std::string reg = unhex(REG_FRAME);
    std::vector<Datagram> byte_by_byte;
    for (char c : clear)
        byte_by_byte.push_back(from_a(std::string(1, c)));
    // The parser must ask for more after each of the first 14 bytes and complete on the 15th.
    // Every offset is 1 because each byte is a datagram of its own.
    std::vector<std::string> byte_by_byte_trace(clear.size() - 1, "2@1");
    byte_by_byte_trace.push_back("1@1");

    // An empty commands list means the callback never ran, whereas a list holding one empty string
    // means that it ran with an envelope without fields.
    struct Case {
        const char* name;
        std::vector<Datagram> datagrams;
        std::vector<std::string> trace;
        std::vector<std::string> commands;
        std::vector<std::string> problems;
    };
    // Valid lengths run from 1 to 1500, and a bad one is refused at offset 8, before any body byte
    // is read. Wrong luck numbers are reported in decimal after little-endian reading. With the
    // stray bytes aa bb cc, the next datagram's first byte 03 completes 0x03ccbbaa = 63749034, so
    // that datagram is lost at offset 1 and the third one parses. When another sender interrupts,
    // the ten bytes held are dropped, and the late rest starts with 3e 4a 02 68, read as
    // 1744980542.
    const Case cases[] = {
        {"clear frame", {from_a(clear)}, {"1@15"}, {BODY_8000}, {}},
        {"enciphered registration", {from_a(reg)}, {"1@193"}, {REG_BODY}, {}},
        {"two frames in one datagram",
         {from_a(clear + unhex(PACKED_5913))},
         {"1@15 1@30"},
         {BODY_8000, BODY_5913},
         {}},
        {"split inside the luck number",
         {from_a(clear.substr(0, 3)), from_a(clear.substr(3))},
         {"2@3", "1@12"},
         {BODY_8000},
         {}},
        {"split inside the length",
         {from_a(clear.substr(0, 6)), from_a(clear.substr(6))},
         {"2@6", "1@9"},
         {BODY_8000},
         {}},
        {"split inside an enciphered body",
         {from_a(reg.substr(0, 100)), from_a(reg.substr(100))},
         {"2@100", "1@93"},
         {REG_BODY},
         {}},
        {"bad luck number drops the datagram; the next one parses",
         {from_a(unhex("78563412 07000000") + clear), from_a(clear)},
         {"0@4", "1@15"},
         {BODY_8000},
         {"[ERROR]: Invalid luck number:305419896"}},
        {"length 0",
         {from_a(unhex("03688648 00000000 00"))},
         {"0@8"},
         {},
         {"[ERROR]: Invalid message length:0"}},
        {"length 1501",
         {from_a(long_clear_frame(1501))},
         {"0@8"},
         {},
         {"[ERROR]: Invalid message length:1501"}},
        {"negative length prints unsigned",
         {from_a(unhex("03688648 ffffffff 00"))},
         {"0@8"},
         {},
         {"[ERROR]: Invalid message length:4294967295"}},
        {"length 1 with a zero tag is an empty envelope",
         {from_a(unhex("03688648 01000000 00"))},
         {"1@9"},
         {""},
         {}},
        {"length 1500",
         {from_a(long_clear_frame(1500))},
         {"1@1508"},
         {hex(long_clear_frame(1500).substr(8))},
         {}},
        {"body that does not parse",
         {from_a(unhex("03688648 01000000 08") + clear), from_a(clear)},
         {"0@9", "1@15"},
         {BODY_8000},
         {"[ERROR]: ParseFromArray failed!", "[ERROR]: parse body failed!"}},
        {"luck 04 is deciphered whatever the action",
         {from_a(unhex(CIPHERED_8000))},
         {"1@15"},
         {BODY_8000},
         {}},
        {"luck 03 is not deciphered whatever the action",
         {from_a(unhex(CLEAR_5913))},
         {"1@15"},
         {BODY_5913},
         {}},
        {"three stray bytes become the start of a luck number",
         {from_a(clear + unhex("aabbcc")), from_a(clear), from_a(clear)},
         {"1@15 2@18", "0@1", "1@15"},
         {BODY_8000, BODY_8000},
         {"[ERROR]: Invalid luck number:63749034"}},
        {"the same sender continues its frame",
         {from_a(clear.substr(0, 10)), from_a(clear.substr(10))},
         {"2@10", "1@5"},
         {BODY_8000},
         {}},
        {"another sender starts afresh",
         {from_a(clear.substr(0, 10)), Datagram{clear, sender_b()}, from_a(clear.substr(10))},
         {"2@10", "1@15", "0@4"},
         {BODY_8000},
         {"[ERROR]: Invalid luck number:1744980542"}},
        {"byte by byte", byte_by_byte, byte_by_byte_trace, {BODY_8000}, {}},
    };
    for (const Case& c : cases) {
        // A capture and a Feeder for each case keep the messages and the parser state of one case
        // out of the next.
        wire_test::LogCapture case_log;
        Feeder feeder;
        for (const Datagram& datagram : c.datagrams)
            feeder.feed(datagram);
        EXPECT_EQ(feeder.trace, c.trace) << c.name;
        EXPECT_EQ(feeder.commands, c.commands) << c.name;
        EXPECT_EQ(case_log.problems(), c.problems) << c.name;
        // Each case ends idle, including those that end in an error, so a failed frame leaves
        // nothing for the next datagram to trip over.
        EXPECT_EQ(feeder.parser_.state(), 0) << c.name;
    }
}

TEST_F(ParserTest, EmptyRangeNeedsMore)
{
    ExchangeCommandParser parser;
    const unsigned char byte = 0;
    // Begin and end are the same address, so the byte itself is not part of the range. The parser
    // has to hand back the same position without consuming anything.
    const ExchangeCommandParser::Result result = parser.parse(&byte, &byte);
    EXPECT_EQ(result.first, ExchangeCommandParser::PARSE_MORE);
    EXPECT_EQ(result.second, &byte);
}

TEST_F(ParserTest, CallbackRefusalEndsTheDatagramAndLeavesTheParserIdle)
{
    Feeder feeder(false);
    feeder.feed(from_a(unhex(CLEAR_8000) + unhex(CLEAR_8000)));
    // The refusal is reported at the end of the first frame, offset 15 of 30, so the second frame
    // is never parsed. The envelope had already reached the callback, hence one command, and a
    // refusal logs nothing by itself.
    EXPECT_EQ(feeder.trace, std::vector<std::string>{"0@15"});
    EXPECT_EQ(feeder.commands.size(), 1u);
    EXPECT_EQ(feeder.parser_.state(), 0);
    EXPECT_TRUE(log.problems().empty());
}

TEST_F(ParserTest, WithoutCallbackTheEnvelopeIsDroppedAndParsingGoesOn)
{
    ExchangeCommandParser parser;
    const std::string two = unhex(CLEAR_8000) + unhex(CLEAR_8000);
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(two.data());
    // With no callback, parse still reports a complete frame and the offset just past it, so the
    // caller can carry on. The cost is one error message per frame, two in all.
    ExchangeCommandParser::Result result = parser.parse(begin, begin + two.size());
    EXPECT_EQ(result.first, ExchangeCommandParser::PARSE_COMPLETE);
    EXPECT_EQ(result.second, begin + 15);
    result = parser.parse(result.second, begin + two.size());
    EXPECT_EQ(result.first, ExchangeCommandParser::PARSE_COMPLETE);
    const std::vector<std::string> expected(2, "[ERROR]: Did NOT setting callback handle!");
    EXPECT_EQ(log.problems(), expected);
}

TEST_F(ParserTest, ResetDropsAnUnfinishedFrame)
{
    Feeder feeder;
    const std::string clear = unhex(CLEAR_8000);
    feeder.feed(from_a(clear.substr(0, 12)));
    // Twelve bytes are the 8-byte header and 4 of the 7 body bytes, so the parser is waiting for
    // the rest of the body. Without the reset, the next datagram from the same sender would be
    // taken as that rest.
    EXPECT_EQ(feeder.parser_.state(), 3);
    feeder.parser_.reset();
    EXPECT_EQ(feeder.parser_.state(), 0);
    feeder.feed(from_a(clear));
    EXPECT_EQ(feeder.commands, std::vector<std::string>{BODY_8000});
}

TEST_F(ParserTest, ReceiveBufferHoldsAWholeDatagramOfManyFrames)
{
    ExchangeCommandParser parser;
    ASSERT_EQ(parser.receive_buffer_size(), 65536u);
    std::string datagram;
    // Adds whole frames of 8 + 1500 bytes while they fit. 43 frames take 64844 bytes and a 44th
    // would need 66352, more than the 65536 available. This bound also keeps the copy below inside
    // the buffer.
    while (datagram.size() + 1508 <= parser.receive_buffer_size())
        datagram += long_clear_frame(1500);
    std::copy(datagram.begin(), datagram.end(), parser.receive_buffer());
    int frames = 0;
    parser.set_callback([&frames](const CommandPtr& command) {
        // Counts a frame only if its data arrived whole: 1500 - 6 = 1494 bytes.
        frames += command->data().size() == 1494 ? 1 : 0;
        return true;
    });
    const unsigned char* position = parser.receive_buffer();
    const unsigned char* end = position + datagram.size();
    while (position != end) {
        const ExchangeCommandParser::Result result = parser.parse(position, end);
        ASSERT_EQ(result.first, ExchangeCommandParser::PARSE_COMPLETE);
        position = result.second;
    }
    EXPECT_EQ(frames, 43);
}

TEST_F(ParserTest, EveryFrameYieldsAnEnvelopeOfItsOwn)
{
    std::vector<CommandPtr> received;
    ExchangeCommandParser parser;
    parser.set_callback([&received](const CommandPtr& command) {
        received.push_back(command);
        return true;
    });
    const std::string frames = unhex(CLEAR_8000) + unhex(CLEAR_5913);
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(frames.data());
    // The inner call parses the first frame, and the position it returns is where the outer call
    // starts on the second.
    parser.parse(parser.parse(begin, begin + frames.size()).second, begin + frames.size());
    ASSERT_EQ(received.size(), 2u);
    // The callback kept the first envelope, so the parser may not reuse that object. If it did,
    // both entries would show action 5913.
    EXPECT_NE(received[0].get(), received[1].get());
    EXPECT_EQ(received[0]->action(), 8000);
    EXPECT_EQ(received[1]->action(), 5913);
}

TEST_F(ParserTest, AnEnvelopeNobodyKeptCarriesNothingIntoTheNextFrame)
{
    // As the echo does: the handler answers with the envelope it was given, changed.
    std::vector<std::string> received;
    ExchangeCommandParser parser;
    parser.set_callback([&received](const CommandPtr& command) {
        // The content is recorded before the envelope is changed, so the list shows what the
        // parser delivered. If the second frame were read into an envelope still holding these
        // changes, its bytes would include the result and the order.
        received.push_back(hex(command->SerializeAsString()));
        command->set_result(7);
        command->set_order(1700000000u);
        command->set_data("answer");
        return true;
    });
    const std::string frames = unhex(CLEAR_8000) + unhex(CLEAR_5913);
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(frames.data());
    parser.parse(parser.parse(begin, begin + frames.size()).second, begin + frames.size());
    EXPECT_EQ(received, (std::vector<std::string>{BODY_8000, BODY_5913}));
}

TEST_F(ParserTest, PackWritesTheLuckNumberByAction)
{
    struct Case {
        const char* name;
        CommandPtr command;
        const char* frame;
    };
    const CommandPtr reg = boost::make_shared<ExchangeCommand>();
    reg->set_action(orvantis::ACTION_UPSERVICE_REGHOST);
    reg->set_sessionid(7);
    reg->set_exchangeid(7);
    reg->set_order(1700000000u);
    reg->set_data(REG_DATA);
    // Actions from 1000 to 7999 are enciphered, apart from exceptions such as 2090, and the rest
    // go out in clear. The rows at 999 and 1000 sit on either side of the lower limit, and 8000 is
    // the first value past the upper one. Without an action the body is just the 4 data bytes.
    const Case cases[] = {
        {"8000 in clear", make_command(8000, "hi"), CLEAR_8000},
        {"5913 enciphered", make_command(5913, "hi"), PACKED_5913},
        {"no action in clear", make_command(0, "hi", false), "03688648040000004a026869"},
        {"2090 in clear", make_command(2090, "hi"), "036886480700000008aa104a026869"},
        {"999 in clear", make_command(999, "hi"), "036886480700000008e7074a026869"},
        {"1000 enciphered", make_command(1000, "hi"), "04688648070000006eebf365f28be3"},
        {"registration", reg, REG_FRAME},
    };
    for (const Case& c : cases) {
        ExchangeCommandParser parser;
        std::uint64_t size = 0;
        ASSERT_TRUE(parser.pack(c.command, size)) << c.name;
        // The size covers the header as well as the body, 8 + 7 = 15 for the short frames, so it
        // can be used directly to size a buffer.
        EXPECT_EQ(size, parser.need_unpack_size(c.command)) << c.name;
        EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(parser.send_buffer()), size)),
                  c.frame)
            << c.name;
        // pack writes into the parser's own send buffer and pack_frame into the caller's vector;
        // both must give the same bytes.
        std::vector<unsigned char> frame;
        ASSERT_TRUE(parser.pack_frame(c.command, frame)) << c.name;
        EXPECT_EQ(hex(wire_test::as_string(frame)), c.frame) << c.name;
    }
    EXPECT_TRUE(log.problems().empty());
}

TEST_F(ParserTest, PackedFramesParseBack)
{
    Feeder feeder;
    const CommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(orvantis::ACTION_NODE_CHECKVERSION);
    command->set_value(-5);
    command->set_result(-1);
    // The explicit length is needed because the data starts with a zero byte, at which a plain C
    // string would end.
    command->set_data(std::string("\0\1\2", 3));
    std::vector<unsigned char> frame;
    ASSERT_TRUE(feeder.parser_.pack_frame(command, frame));
    feeder.feed(from_a(wire_test::as_string(frame)));
    // The action is an enciphered one, so this passes only if packing and parsing undo each other,
    // negative numbers and zero bytes included.
    EXPECT_EQ(feeder.commands, std::vector<std::string>{hex(command->SerializeAsString())});
}

TEST_F(ParserTest, UndefinedFieldsAreSentAgain)
{
    CommandPtr received;
    ExchangeCommandParser parser;
    parser.set_callback([&received](const CommandPtr& command) {
        received = command;
        return true;
    });
    // The body holds 68 05, a field 13 that the envelope does not define, followed by action 5898.
    // When sent again, the defined field comes first and the undefined one after it. The frame
    // arrived in clear but leaves enciphered, because packing chooses by action and not by how the
    // envelope came in.
    const std::string frame = unhex("03688648050000006805088a2e");
    const unsigned char* begin = reinterpret_cast<const unsigned char*>(frame.data());
    parser.parse(begin, begin + frame.size());
    ASSERT_TRUE(received);
    std::vector<unsigned char> packed;
    ASSERT_TRUE(parser.pack_frame(received, packed));
    EXPECT_EQ(hex(wire_test::as_string(packed)), "04688648050000006e89da47f5");
}

TEST_F(ParserTest, EmptyEnvelopeCannotBePacked)
{
    ExchangeCommandParser parser;
    // A nonzero start value shows that size is really overwritten with 0, unlike for a missing
    // envelope, where it stays as it was.
    std::uint64_t size = 99;
    EXPECT_FALSE(parser.pack(boost::make_shared<ExchangeCommand>(), size));
    EXPECT_EQ(size, 0u);
    const std::vector<std::string> expected = {
        "[ERROR]: command is NULL or size is 0,need_unpack_size =0 !",
        "[ERROR]: command is NULL or size is 0,need_unpack_size =0 !",
        "[ERROR]: Illegal cmd or NOT enough memory to pack ,need:0,but supply:0"};
    EXPECT_EQ(log.problems(), expected);
}

TEST_F(ParserTest, NoEnvelopeCannotBePacked)
{
    ExchangeCommandParser parser;
    std::uint64_t size = 77;
    EXPECT_FALSE(parser.pack(CommandPtr(), size));
    EXPECT_EQ(size, 77u);
    std::vector<unsigned char> frame(3, 1);
    EXPECT_FALSE(parser.pack_frame(CommandPtr(), frame));
    // On failure pack_frame empties the vector, so the three old bytes cannot be mistaken for a
    // frame.
    EXPECT_TRUE(frame.empty());
    const std::vector<std::string> expected(2, "[WARNING]: Command is NULL,so can NOT pack!");
    EXPECT_EQ(log.problems(), expected);
}

TEST_F(ParserTest, PackIntoChecksTheRoomGiven)
{
    ExchangeCommandParser parser;
    const CommandPtr command = make_command(8000, "hi");
    std::vector<unsigned char> buffer(100, 0xEE);
    // The frame needs 15 bytes, so 14 is the largest room that must still be refused. The
    // untouched first byte shows that the check comes before any writing.
    for (std::uint64_t supply : {0u, 14u}) {
        std::uint64_t size = supply;
        EXPECT_FALSE(parser.pack_into(command, buffer.data(), size));
        EXPECT_EQ(buffer[0], 0xEE);
    }
    // Size works both ways: it brings in the room available and takes out the bytes written. The
    // 16th byte is compared too, and still being ee it shows that nothing is written past the
    // frame.
    std::uint64_t size = 100;
    ASSERT_TRUE(parser.pack_into(command, buffer.data(), size));
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(hex(std::string(buffer.begin(), buffer.begin() + 16)),
              std::string(CLEAR_8000) + "ee");
    const std::vector<std::string> expected = {
        "[ERROR]: Illegal cmd or NOT enough memory to pack ,need:15,but supply:0",
        "[ERROR]: Illegal cmd or NOT enough memory to pack ,need:15,but supply:14"};
    EXPECT_EQ(log.problems(), expected);
}

TEST_F(ParserTest, EachSendCanOwnItsFrame)
{
    ExchangeCommandParser parser;
    const CommandPtr command = make_command(8000, "hi");
    std::uint64_t size = 0;
    ASSERT_TRUE(parser.pack(command, size));

    std::vector<unsigned char> first;
    ASSERT_TRUE(parser.pack_frame(command, first));
    // Changing the envelope and packing it again must alter neither the first vector nor the send
    // buffer filled by pack. A frame whose sending is still under way can therefore outlive later
    // packing with pack_frame.
    command->set_action(5913);
    command->set_data(std::string(300, 'z'));
    std::vector<unsigned char> second;
    ASSERT_TRUE(parser.pack_frame(command, second));

    EXPECT_EQ(hex(wire_test::as_string(first)), CLEAR_8000);
    EXPECT_EQ(second.size(), 8u + command->ByteSizeLong());
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(parser.send_buffer()), 15)),
              CLEAR_8000);
}

TEST_F(ParserTest, SendersApplyNoLimitButReceiversDo)
{
    ExchangeCommandParser parser;
    // 1594 data bytes and 6 bytes before them make a body of 1600, or 1608 with the header.
    // Packing accepts that, but the parser stops at 1500 and refuses the frame right after its
    // header.
    const CommandPtr command = make_command(8000, std::string(1594, 'x'));
    std::vector<unsigned char> frame;
    ASSERT_TRUE(parser.pack_frame(command, frame));
    EXPECT_EQ(frame.size(), 1608u);
    EXPECT_EQ(wire_test::as_string(frame), long_clear_frame(1600));

    Feeder feeder;
    feeder.feed(from_a(wire_test::as_string(frame)));
    EXPECT_EQ(feeder.trace, std::vector<std::string>{"0@8"});
    EXPECT_EQ(log.problems(), std::vector<std::string>{"[ERROR]: Invalid message length:1600"});
}

TEST_F(ParserTest, WithoutAKeyEncipheredFramesAreNeitherPackedNorParsed)
{
    orvantis::set_command_key("");
    ExchangeCommandParser parser;
    std::vector<unsigned char> frame;
    const CommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(5913);
    EXPECT_FALSE(parser.pack_frame(command, frame));

    Feeder feeder;
    feeder.feed(from_a(unhex(PACKED_5913)));
    EXPECT_TRUE(feeder.commands.empty());
    // The first message comes from pack_frame. The other two come from the parser, which fails to
    // decipher the body and then reports the body as failed.
    const std::vector<std::string> expected = {
        "[ERROR]: Command key is NOT set,so can NOT crypt the command!",
        "[ERROR]: Command key is NOT set,so can NOT crypt the command!",
        "[ERROR]: parse body failed!"};
    EXPECT_EQ(log.problems(), expected);
}
