#pragma once

// A UDP peer on 127.0.0.1 for exchange tests: it records the commands it receives and
// can answer them, on the same I/O service as the code under test.

#include "exchange/ExchangeCommandParser.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <vector>

class LoopbackPeer {
public:
    typedef boost::shared_ptr<orvantis::ExchangeCommand> Command;
    // Answers a received command: the command to send back, or empty for silence.
    typedef boost::function<Command(const Command&)> Responder;

    explicit LoopbackPeer(boost::asio::io_service& io_service)
        : socket_(io_service, boost::asio::ip::udp::endpoint(
                                  boost::asio::ip::make_address("127.0.0.1"), 0)),
          buffer_(65536)
    {
        parser_.set_callback([this](const Command& command) {
            received.push_back(command);
            return true;
        });
        receive();
    }

    boost::asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    void set_responder(const Responder& responder) { responder_ = responder; }

    // Sends raw bytes to a destination.
    void send_bytes(const std::vector<unsigned char>& bytes,
                    const boost::asio::ip::udp::endpoint& destination)
    {
        socket_.send_to(boost::asio::buffer(bytes), destination);
    }
    // Packs commands back to back into one datagram and sends it.
    void send_commands(const std::vector<Command>& commands,
                       const boost::asio::ip::udp::endpoint& destination)
    {
        std::vector<unsigned char> datagram;
        for (const Command& command : commands) {
            std::vector<unsigned char> frame;
            parser_.pack_frame(command, frame);
            datagram.insert(datagram.end(), frame.begin(), frame.end());
        }
        send_bytes(datagram, destination);
    }

    std::vector<Command> received;

private:
    void receive()
    {
        socket_.async_receive_from(boost::asio::buffer(buffer_), from_,
                                   [this](const boost::system::error_code& error, std::size_t n) {
                                       if (error)
                                           return;
                                       const std::size_t before = received.size();
                                       parser_.parse(buffer_.data(), buffer_.data() + n);
                                       answer(before);
                                       receive();
                                   });
    }

    void answer(std::size_t from)
    {
        if (!responder_)
            return;
        for (std::size_t i = from; i < received.size(); ++i) {
            const Command reply = responder_(received[i]);
            if (reply)
                send_commands({reply}, from_);
        }
    }

    boost::asio::ip::udp::socket socket_;
    std::vector<unsigned char> buffer_;
    boost::asio::ip::udp::endpoint from_;
    orvantis::ExchangeCommandParser parser_;
    Responder responder_;
};

// Runs handlers until done() holds or seconds have passed; true when done() holds.
template <class Done>
bool run_until(boost::asio::io_service& io_service, Done done, double seconds)
{
    const boost::posix_time::ptime deadline =
        boost::posix_time::microsec_clock::universal_time() +
        boost::posix_time::milliseconds(static_cast<long>(seconds * 1000));
    while (!done()) {
        if (boost::posix_time::microsec_clock::universal_time() >= deadline)
            return false;
        io_service.restart();
        io_service.run_for(std::chrono::milliseconds(20));
    }
    return true;
}
