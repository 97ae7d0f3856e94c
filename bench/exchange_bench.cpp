// Requests per second through the UDP exchange engine: real loopback sockets, a peer that
// sends every datagram straight back, so each request completes with its own frame as reply.
#include "exchange/CommandCipher.hpp"
#include "exchange/SimpleUdpCommonClient0.hpp"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <vector>

namespace {

using boost::asio::ip::udp;

// Sets itself up in the constructor, so a constructed client is ready for send_exchange_command()
// once the io_service runs.
class BenchClient : public orvantis::SimpleUdpCommonClient0 {
public:
    explicit BenchClient(boost::asio::io_service& io_service) : SimpleUdpCommonClient0(io_service)
    {
        sender_endpoint_ = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        open_and_bind();
        start_exchange(3, 4);
    }
};

// Sends every datagram back to where it came from.
class EchoPeer {
public:
    explicit EchoPeer(boost::asio::io_service& io_service)
        : socket_(io_service, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          buffer_(65536)
    {
        receive();
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }

private:
    // Keeps one receive outstanding: the handler answers with a blocking send_to() before it calls
    // receive() again, so buffer_ and from_ are not overwritten while the reply still needs them.
    // The handler holds a bare this, so the peer must outlive any running of the io_service.
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                                   [this](const boost::system::error_code& error, std::size_t n) {
                                       // An error ends the chain, since no further receive is
                                       // posted.
                                       if (error)
                                           return;
                                       boost::system::error_code ignored;
                                       socket_.send_to(boost::asio::buffer(buffer_.data(), n),
                                                       from_, 0, ignored);
                                       receive();
                                   });
    }
    udp::socket socket_;
    std::vector<unsigned char> buffer_;
    udp::endpoint from_;
};

// Client and peer share one io_service and one thread, so the time measured covers both sides.
void BM_ExchangeRoundTrip(benchmark::State& state)
{
    orvantis::set_command_key("benchmark-only key");
    boost::asio::io_service io_service;
    EchoPeer peer(io_service);
    BenchClient client(io_service);
    const int window = static_cast<int>(state.range(0));
    long completed = 0;
    long sent = 0;
    auto send_one = [&] {
        boost::shared_ptr<orvantis::ExchangeCommand> command =
            boost::make_shared<orvantis::ExchangeCommand>();
        command->set_action(orvantis::ACTION_UPSERVICE_GUARD);
        client.send_exchange_command(command, peer.endpoint(),
                                     [&completed](int, const orvantis::ExchangeCommandPtr&) {
                                         ++completed;
                                     });
        ++sent;
    };
    for (auto _ : state) {
        // Works in whole batches. With a window of 32 the first pass has target 32, sends 32
        // requests and runs handlers until 32 have completed; the next pass has target 64.
        const long target = completed + window;
        while (sent < target)
            send_one();
        // One call runs one handler, which may be the peer's and complete nothing, hence the loop.
        // The peer's pending receive keeps the service in work, so run_one() waits instead of
        // returning at once.
        while (completed < target)
            io_service.run_one();
    }
    state.SetItemsProcessed(completed);
}
// Real time is the basis of the rate because the thread also waits for the sockets, which
// processor time would leave out.
BENCHMARK(BM_ExchangeRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
