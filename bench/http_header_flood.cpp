// Times the HTTP client over responses that carry 80 KB of header lines. A loopback server
// thread writes each response as soon as it has accepted the connection; the client's I/O
// service runs one request at a time on the main thread, and the processor time of that
// thread over the run (connect, write, reads, parse, handler; not the waits) is what the
// request cost the loop.
//   http_header_flood SHAPE ROUNDS
// SHAPE is "short" (16,000 lines "a:b") or "long" (99 lines of 800 bytes after the
// length). Prints "code C median_ms M max_ms X bytes B" (processor milliseconds).
#include "http/HttpClient.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;

std::string response_of(const std::string& shape)
{
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    if (shape == "short") {
        for (int n = 0; n < 16000; ++n)
            response += "a:b\r\n";
    } else {
        for (int n = 0; n < 99; ++n)
            response += "X-Long-" + std::to_string(100 + n) + ": " + std::string(788, 'v') + "\r\n";
    }
    return response + "\r\nok";
}

// The processor time of the calling thread.
double thread_milliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Accepts rounds connections; writes the response to each, then reads until the client
// has closed it.
void serve(tcp::acceptor& acceptor, const std::string& response, int rounds)
{
    for (int n = 0; n < rounds; ++n) {
        tcp::socket socket(acceptor.get_executor());
        boost::system::error_code error;
        acceptor.accept(socket, error);
        if (error)
            return;
        boost::asio::write(socket, boost::asio::buffer(response), error);
        std::string ignored;
        boost::asio::read(socket, boost::asio::dynamic_buffer(ignored), error);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: http_header_flood short|long ROUNDS\n");
        return 2;
    }
    const std::string response = response_of(argv[1]);
    const int rounds = std::max(1, std::atoi(argv[2]));

    boost::asio::io_service server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    std::thread server([&] { serve(acceptor, response, rounds); });

    boost::asio::io_service io_service;
    std::vector<double> times;
    int code = -1;
    for (int n = 0; n < rounds; ++n) {
        const double started = thread_milliseconds();
        boost::make_shared<orvantis::HttpClient>(
            io_service, url, "GET", [&code](int result, const std::string&) { code = result; },
            orvantis::http_params_ptr(), orvantis::http_params_ptr(), 10)
            ->start();
        io_service.run();
        io_service.restart();
        times.push_back(thread_milliseconds() - started);
    }
    server.join();
    std::sort(times.begin(), times.end());
    std::printf("code %d median_ms %.3f max_ms %.3f bytes %zu\n", code, times[times.size() / 2],
                times.back(), response.size());
    return 0;
}
