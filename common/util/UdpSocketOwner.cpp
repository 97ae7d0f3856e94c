#include "util/UdpSocketOwner.hpp"

#include "util/FileDescriptor.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace orvantis {

namespace {

// The kernel writes its answer while it is read; the wait only guards against the
// unforeseen.
const long ANSWER_WAIT_MICROSECONDS = 100000;
// The kernel sizes the parts of its answer by the largest read it has seen, up to this.
const std::size_t ANSWER_BUFFER_SIZE = 32768;

// A dump of one family's UDP sockets, filtered by local port.
struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// What one message of the answer means: a socket, the end, a refusal; or that the
// visitor wants no more.
enum Reading { READ_MORE, READ_DONE, READ_ENOUGH, READ_FAILED };

bool fail(std::string& error, const char* what, int code)
{
    error = std::string(what) + std::system_category().message(code);
    return false;
}

Reading failed(std::string& error, const char* what, int code)
{
    fail(error, what, code);
    return READ_FAILED;
}

bool send_request(int fd, int family, unsigned short port, std::uint32_t sequence,
                  std::string& error)
{
    DumpRequest dump;
    std::memset(&dump, 0, sizeof dump);
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.header.nlmsg_seq = sequence;
    dump.request.sdiag_family = static_cast<std::uint8_t>(family);
    dump.request.sdiag_protocol = IPPROTO_UDP;
    dump.request.idiag_states = ~0u; // bound (closed) and connected alike
    // The kernel compares the local port before it writes a socket out: the cheapest filter.
    dump.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &dump, sizeof dump, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof dump))
        return fail(error, "socket diagnostics request failed:", errno);
    return true;
}

// What follows the header of a message.
const unsigned char* payload(const nlmsghdr& message)
{
    return reinterpret_cast<const unsigned char*>(&message) + NLMSG_HDRLEN;
}

// An address of the answer, as the kernel writes it for a socket of family.
boost::asio::ip::address address_of(int family, const __be32 (&words)[4])
{
    if (family == AF_INET)
        return boost::asio::ip::address_v4(ntohl(words[0]));
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return boost::asio::ip::address_v6(bytes);
}

// Whether the attributes after the socket's message say that it takes IPv6 alone; the
// kernel writes that attribute for every socket of IPv6 that is not connected.
bool takes_v6_only(const nlmsghdr& message)
{
    const std::size_t begin = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
    const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(&message);
    for (std::size_t at = begin; at + sizeof(rtattr) <= message.nlmsg_len;) {
        rtattr attribute;
        std::memcpy(&attribute, bytes + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > message.nlmsg_len - at)
            return false;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0))
            return bytes[at + RTA_LENGTH(0)] != 0;
        at += RTA_ALIGN(attribute.rta_len);
    }
    return false;
}

// The row of one socket of the answer; false for a message too short to be one.
bool read_row(const nlmsghdr& message, UdpSocketRow& row)
{
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    inet_diag_msg socket;
    std::memcpy(&socket, payload(message), sizeof socket);
    if (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6)
        return false;
    row.address = address_of(socket.idiag_family, socket.id.idiag_src);
    row.port = ntohs(socket.id.idiag_sport);
    row.uid = socket.idiag_uid;
    row.inode = socket.idiag_inode;
    row.remote_address = address_of(socket.idiag_family, socket.id.idiag_dst);
    row.remote_port = ntohs(socket.id.idiag_dport);
    row.receive_queue = socket.idiag_rqueue;
    row.v6_only = socket.idiag_family == AF_INET6 && takes_v6_only(message);
    return true;
}

Reading read_message(const nlmsghdr& message, std::uint32_t sequence,
                     const UdpSocketOwner::RowVisitor& visit, std::string& error)
{
    if (message.nlmsg_seq != sequence)
        return READ_MORE;
    if (message.nlmsg_type == NLMSG_DONE)
        return READ_DONE;
    if (message.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr failure;
        failure.error = -EPROTO;
        if (message.nlmsg_len >= NLMSG_LENGTH(sizeof failure))
            std::memcpy(&failure, payload(message), sizeof failure);
        return failed(error, "socket diagnostics refused:", -failure.error);
    }
    UdpSocketRow row;
    if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY && read_row(message, row) && !visit(row))
        return READ_ENOUGH;
    return READ_MORE;
}

// Reads the answer to request sequence up to its end, or until visit wants no more,
// giving it its sockets.
Reading read_answer(int fd, std::uint32_t sequence, const UdpSocketOwner::RowVisitor& visit,
                    std::string& error)
{
    std::vector<unsigned char> buffer(ANSWER_BUFFER_SIZE);
    for (;;) {
        // MSG_TRUNC: the length of the whole datagram, to tell one that did not fit.
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (received < 0)
            return failed(error, "socket diagnostics answer failed:", errno);
        if (static_cast<std::size_t>(received) > buffer.size())
            return failed(error, "socket diagnostics answer failed:", EMSGSIZE);
        const std::size_t end = static_cast<std::size_t>(received);
        for (std::size_t at = 0; end - at >= sizeof(nlmsghdr);) {
            nlmsghdr message;
            std::memcpy(&message, buffer.data() + at, sizeof message);
            if (message.nlmsg_len < sizeof message || message.nlmsg_len > end - at)
                return failed(error, "socket diagnostics answer failed:", EPROTO);
            const Reading reading = read_message(
                *reinterpret_cast<const nlmsghdr*>(buffer.data() + at), sequence, visit, error);
            if (reading != READ_MORE)
                return reading;
            at += std::min<std::size_t>(NLMSG_ALIGN(message.nlmsg_len), end - at);
        }
    }
}

} // namespace

bool UdpSocketOwner::sockets_on_port(unsigned short port, const RowVisitor& visit,
                                     std::string& error)
{
    const FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid())
        return fail(error, "socket diagnostics unavailable:", errno);
    timeval wait;
    wait.tv_sec = 0;
    wait.tv_usec = ANSWER_WAIT_MICROSECONDS;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return fail(error, "socket diagnostics unavailable:", errno);
    // The table of UDP sockets holds both families, but each is asked for on its own. A
    // dump left unread ends with the netlink socket: the kernel walks no further.
    std::uint32_t sequence = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        ++sequence;
        if (!send_request(fd.get(), family, port, sequence, error))
            return false;
        const Reading reading = read_answer(fd.get(), sequence, visit, error);
        if (reading != READ_DONE)
            return reading == READ_ENOUGH;
    }
    return true;
}

} // namespace orvantis
