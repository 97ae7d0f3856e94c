// Packing and parsing a typical command: a registration (5915) with about 200 bytes of
// JSON data, enciphered. Commands per second are the items_per_second of each run.
#include "exchange/CommandCipher.hpp"
#include "exchange/ExchangeCommandParser.hpp"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <cstdlib>
#include <vector>

using orvantis::ExchangeCommand;
using orvantis::ExchangeCommandParser;

namespace {

typedef boost::shared_ptr<ExchangeCommand> CommandPtr;

CommandPtr registration()
{
    const CommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(orvantis::ACTION_UPSERVICE_REGHOST);
    command->set_order(1700000000u);
    command->set_sessionid(12345);
    command->set_exchangeid(12345);
    command->set_data("{\"sid\":12,\"osid\":2,\"ver\":10014,\"guard\":3,"
                      "\"host\":\"/opt/orvantis/client/bin/orvantis_client\","
                      "\"interval\":18000,\"ginterval\":300,\"port\":9140,"
                      "\"name\":\"a client program registering itself with the daemon\"}");
    return command;
}

// Called by each benchmark itself, so that any of them can be run alone through a filter.
void set_key()
{
    orvantis::set_command_key("benchmark-throwaway-key-of-some-length");
}

// One parser serves all iterations, and the result is read from its own send buffer, in contrast
// to BM_PackFrame.
void BM_Pack(benchmark::State& state)
{
    set_key();
    ExchangeCommandParser parser;
    const CommandPtr command = registration();
    std::uint64_t size = 0;
    for (auto _ : state) {
        // Aborting keeps a failing pack from being reported as a fast one.
        if (!parser.pack(command, size))
            std::abort();
        benchmark::DoNotOptimize(parser.send_buffer());
    }
    state.SetItemsProcessed(state.iterations());
    // Read once after the loop: size holds what the last pack() stored, and its difference from
    // data_bytes is what the envelope and encoding add to the data.
    state.counters["data_bytes"] = static_cast<double>(command->data().size());
    state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Pack);

// The vector is created anew in each iteration, so allocating and freeing the frame's memory is
// part of the time.
void BM_PackFrame(benchmark::State& state)
{
    set_key();
    ExchangeCommandParser parser;
    const CommandPtr command = registration();
    for (auto _ : state) {
        std::vector<unsigned char> frame;
        if (!parser.pack_frame(command, frame))
            std::abort();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackFrame);

// The frame is packed once, outside the timed loop, and the same bytes are parsed every time, so
// the loop relies on parse() leaving them unchanged.
void BM_Parse(benchmark::State& state)
{
    set_key();
    ExchangeCommandParser parser;
    std::vector<unsigned char> frame;
    if (!parser.pack_frame(registration(), frame))
        std::abort();
    std::int64_t parsed = 0;
    parser.set_callback([&parsed](const CommandPtr& command) {
        benchmark::DoNotOptimize(command.get());
        ++parsed;
        return true;
    });
    for (auto _ : state) {
        const ExchangeCommandParser::Result result =
            parser.parse(frame.data(), frame.data() + frame.size());
        if (result.first != ExchangeCommandParser::PARSE_COMPLETE)
            std::abort();
    }
    // Checks that the callback ran exactly once per iteration: 1,000 iterations must give parsed
    // == 1,000. PARSE_COMPLETE alone would not show that a command was delivered.
    if (parsed != state.iterations())
        std::abort();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse);

// The daemon's work for one echo (5913) apart from the two system calls: the received
// frame parsed, and the same envelope stamped and packed as the answer.
void BM_EchoAnswer(benchmark::State& state)
{
    set_key();
    ExchangeCommandParser parser;
    const CommandPtr echo = boost::make_shared<ExchangeCommand>();
    echo->set_action(orvantis::ACTION_UPSERVICE_ECHO);
    echo->set_exchangeid(0x01000001);
    echo->set_sessionid(0x01000001);
    echo->set_data("ping");
    std::vector<unsigned char> frame;
    if (!parser.pack_frame(echo, frame))
        std::abort();
    std::uint64_t size = 0;
    // Runs inside parse(), and packs the answer with the same parser that is still parsing, so
    // pack() must not disturb the parse under way. The callback's return value passes the outcome
    // of pack() back to the parser.
    parser.set_callback([&parser, &size](const CommandPtr& command) {
        command->set_order(1700000000u);
        // Starts from the id carried in the frame, so 0x01000001 becomes 0x01000002 in every
        // iteration rather than growing.
        command->set_sessionid(command->sessionid() + 1);
        return parser.pack(command, size);
    });
    for (auto _ : state) {
        const ExchangeCommandParser::Result result =
            parser.parse(frame.data(), frame.data() + frame.size());
        if (result.first != ExchangeCommandParser::PARSE_COMPLETE)
            std::abort();
        // The send buffer now holds the answer that the callback packed during parse().
        benchmark::DoNotOptimize(parser.send_buffer());
    }
    state.SetItemsProcessed(state.iterations());
    // Only the callback writes size, so this is the length of the answer, not of the frame
    // received.
    state.counters["frame_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EchoAnswer);

} // namespace

BENCHMARK_MAIN();
