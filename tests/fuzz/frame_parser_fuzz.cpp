// Fuzzes the receive path of the frame codec with whole input streams.
// Input: byte 0 is the datagram size (0: one datagram), byte 1 a mask whose bit k picks
// the sender of datagram k (mod 8); the rest is the received bytes. Every envelope parsed
// is printed, packed and parsed back, and must come back the same.
#include "exchange/CommandCipher.hpp"
#include "exchange/ExchangeCommandParser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using orvantis::ExchangeCommand;
using orvantis::ExchangeCommandParser;

namespace {

typedef boost::shared_ptr<ExchangeCommand> CommandPtr;

// Packs the envelope, parses the frame back and checks that nothing changed.
void check_round_trip(const CommandPtr& command)
{
    (void)orvantis::command_to_string(command);
    // Re-used: both end every check idle.
    static ExchangeCommandParser packer;
    static ExchangeCommandParser reader;
    std::vector<unsigned char> frame;
    if (!packer.pack_frame(command, frame)) {
        if (command->ByteSizeLong() != 0)
            std::abort();
        return;
    }
    if (frame.size() - 8 > static_cast<std::size_t>(ExchangeCommandParser::MAX_BODY_LENGTH))
        return;
    CommandPtr back;
    reader.set_callback([&back](const CommandPtr& parsed) {
        back = parsed;
        return true;
    });
    const ExchangeCommandParser::Result result =
        reader.parse(frame.data(), frame.data() + frame.size());
    if (result.first != ExchangeCommandParser::PARSE_COMPLETE || !back ||
        back->SerializeAsString() != command->SerializeAsString())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A throwaway key: the seed corpus is enciphered under it.
    orvantis::set_command_key("fuzz-only-key");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t datagram_size = data[0] ? data[0] : size;
    const unsigned sender_mask = data[1];
    const unsigned char* position = data + 2;
    const unsigned char* const end = data + size;

    // One parser for every input, idle again before each.
    static ExchangeCommandParser parser;
    parser.reset();
    parser.set_callback([](const CommandPtr& command) {
        check_round_trip(command);
        return command->action() != 0; // also take the refusal path
    });
    const boost::asio::ip::udp::endpoint senders[] = {{boost::asio::ip::address_v4::loopback(), 1},
                                                      {boost::asio::ip::address_v4::loopback(), 2}};

    for (unsigned k = 0; position != end; ++k) {
        const unsigned char* const datagram_end =
            static_cast<std::size_t>(end - position) < datagram_size ? end
                                                                     : position + datagram_size;
        const boost::asio::ip::udp::endpoint& sender = senders[(sender_mask >> (k % 8)) & 1];
        // As the exchange feeds a datagram: again after a frame, dropped after an error.
        for (const unsigned char* p = position; p != datagram_end;) {
            const ExchangeCommandParser::Result result = parser.parse_from(sender, p, datagram_end);
            if (result.second <= p || result.second > datagram_end)
                std::abort();
            if (result.first != ExchangeCommandParser::PARSE_COMPLETE)
                break;
            p = result.second;
        }
        if (parser.state() < 0 || parser.state() > 3)
            std::abort();
        position = datagram_end;
    }
    return 0;
}
