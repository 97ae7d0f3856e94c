// The practical limit of a UDP command service on this machine: a single-threaded loop
// that sends every datagram straight back with recvfrom and sendto, doing nothing else.
//   udp_echo_loop SECONDS
// Binds 127.0.0.1 on a free port, prints "port N" and echoes until SECONDS have passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("udp_echo_loop");
        return 1;
    }
    // Wakes at least every 100 ms, so that the time bound holds when nothing arrives.
    timeval wake{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    unsigned char buffer[65536];
    unsigned long count = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0)
            continue;
        ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 from_length);
        ++count;
    }
    ::close(fd);
    std::printf("echoed %lu\n", count);
    return 0;
}
