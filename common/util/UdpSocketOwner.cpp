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
// The loopback's index, the same in every network namespace: a datagram to 127.0.0.1
// arrives on it, so a socket bound to that device takes it too.
const std::uint32_t LOOPBACK_INDEX = 1;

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

// A request for UDP sockets of family, all states alike (bound, that is closed, and
// connected), no socket named by its cookie.
inet_diag_req_v2 udp_request(int family)
{
    inet_diag_req_v2 request;
    std::memset(&request, 0, sizeof request);
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_UDP;
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Adds the bytes of value to bytes.
template <class Value> void append(std::vector<unsigned char>& bytes, const Value& value)
{
    const unsigned char* const begin = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), begin, begin + sizeof value);
}

// The filter that keeps the sockets bound to address and port alone: one condition on the
// local address, all of whose bits must match (a prefix of 0 would match any), and on the
// port. The kernel takes a socket whose run of the filter ends exactly at its end, so the
// condition goes on to its end when it holds and jumps 4 bytes past it when it fails.
std::vector<unsigned char> local_address_filter(const boost::asio::ip::address& address,
                                                unsigned short port)
{
    std::vector<unsigned char> bits;
    if (address.is_v4())
        append(bits, address.to_v4().to_bytes());
    else
        append(bits, address.to_v6().to_bytes());
    inet_diag_hostcond condition;
    std::memset(&condition, 0, sizeof condition);
    condition.family = address.is_v4() ? AF_INET : AF_INET6;
    condition.prefix_len = static_cast<std::uint8_t>(bits.size() * 8);
    condition.port = port;
    inet_diag_bc_op op;
    op.code = INET_DIAG_BC_S_COND;
    op.yes = static_cast<std::uint8_t>(sizeof op + sizeof condition + bits.size());
    op.no = static_cast<std::uint16_t>(op.yes + 4);
    rtattr attribute;
    attribute.rta_type = INET_DIAG_REQ_BYTECODE;
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(op.yes));
    std::vector<unsigned char> filter;
    append(filter, attribute);
    append(filter, op);
    append(filter, condition);
    filter.insert(filter.end(), bits.begin(), bits.end());
    return filter;
}

bool send_request(int fd, const inet_diag_req_v2& request, std::uint16_t flags,
                  std::uint32_t sequence, const std::vector<unsigned char>& attributes,
                  std::string& error)
{
    nlmsghdr header;
    std::memset(&header, 0, sizeof header);
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof request) + attributes.size());
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    header.nlmsg_seq = sequence;
    std::vector<unsigned char> message;
    append(message, header);
    append(message, request);
    message.insert(message.end(), attributes.begin(), attributes.end());
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(message.size()))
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

// Reads what the attributes after the socket's message tell: whether it takes IPv6 alone
// (written for every socket of IPv6 that is not connected) and its memory (when asked for).
void read_attributes(const nlmsghdr& message, UdpSocketRow& row)
{
    const std::size_t begin = NLMSG_LENGTH(NLMSG_ALIGN(sizeof(inet_diag_msg)));
    const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(&message);
    for (std::size_t at = begin; at + sizeof(rtattr) <= message.nlmsg_len;) {
        rtattr attribute;
        std::memcpy(&attribute, bytes + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > message.nlmsg_len - at)
            return;
        const unsigned char* const value = bytes + at + RTA_LENGTH(0);
        const std::size_t length = attribute.rta_len - RTA_LENGTH(0);
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && length > 0)
            row.v6_only = row.address.is_v6() && value[0] != 0;
        if (attribute.rta_type == INET_DIAG_SKMEMINFO &&
            length >= (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
            std::uint32_t memory[SK_MEMINFO_DROPS + 1];
            std::memcpy(memory, value, sizeof memory);
            row.receive_memory = memory[SK_MEMINFO_RMEM_ALLOC];
            row.receive_buffer = memory[SK_MEMINFO_RCVBUF];
            row.drops = memory[SK_MEMINFO_DROPS];
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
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
    read_attributes(message, row);
    return true;
}

// One request and what its answer said: the code of the kernel's refusal, if any.
struct Exchange {
    std::uint32_t sequence = 0;
    int refusal = 0;
};

Reading read_message(const nlmsghdr& message, Exchange& exchange,
                     const UdpSocketOwner::RowVisitor& visit, std::string& error)
{
    if (message.nlmsg_seq != exchange.sequence)
        return READ_MORE;
    if (message.nlmsg_type == NLMSG_DONE)
        return READ_DONE;
    if (message.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr failure;
        failure.error = -EPROTO;
        if (message.nlmsg_len >= NLMSG_LENGTH(sizeof failure))
            std::memcpy(&failure, payload(message), sizeof failure);
        exchange.refusal = -failure.error;
        return failed(error, "socket diagnostics refused:", exchange.refusal);
    }
    UdpSocketRow row;
    if (message.nlmsg_type == SOCK_DIAG_BY_FAMILY && read_row(message, row) && !visit(row))
        return READ_ENOUGH;
    return READ_MORE;
}

// Reads the answer to the exchange's request up to its end, or until visit wants no more,
// giving it its sockets.
Reading read_answer(int fd, Exchange& exchange, const UdpSocketOwner::RowVisitor& visit,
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
                *reinterpret_cast<const nlmsghdr*>(buffer.data() + at), exchange, visit, error);
            if (reading != READ_MORE)
                return reading;
            at += std::min<std::size_t>(NLMSG_ALIGN(message.nlmsg_len), end - at);
        }
    }
}

// A netlink socket of sock_diag, whose reads wait a bounded time.
bool open_channel(FileDescriptor& fd, std::string& error)
{
    fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid())
        return fail(error, "socket diagnostics unavailable:", errno);
    timeval wait;
    wait.tv_sec = 0;
    wait.tv_usec = ANSWER_WAIT_MICROSECONDS;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        return fail(error, "socket diagnostics unavailable:", errno);
    return true;
}

// Sends one dump request and reads its answer: READ_DONE or READ_ENOUGH when read.
Reading dump(int fd, const inet_diag_req_v2& request, const std::vector<unsigned char>& filter,
             std::uint32_t sequence, const UdpSocketOwner::RowVisitor& visit, std::string& error)
{
    Exchange exchange;
    exchange.sequence = sequence;
    if (!send_request(fd, request, NLM_F_DUMP, sequence, filter, error))
        return READ_FAILED;
    return read_answer(fd, exchange, visit, error);
}

// The words of an address of IPv4 as a request names it.
void put_address(__be32 (&words)[4], const boost::asio::ip::address& address)
{
    const boost::asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
}

} // namespace

bool UdpSocketOwner::sockets_on_port(unsigned short port, const RowVisitor& visit,
                                     std::string& error)
{
    FileDescriptor fd;
    if (!open_channel(fd, error))
        return false;
    // The table of UDP sockets holds both families, but each is asked for on its own. A
    // dump left unread ends with the netlink socket: the kernel walks no further.
    std::uint32_t sequence = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request = udp_request(family);
        // The kernel compares the local port before it writes a socket out: the cheapest
        // filter.
        request.id.idiag_sport = htons(port);
        const Reading reading = dump(fd.get(), request, {}, ++sequence, visit, error);
        if (reading != READ_DONE)
            return reading == READ_ENOUGH;
    }
    return true;
}

bool UdpSocketOwner::sockets_bound_to(const boost::asio::ip::address& address, unsigned short port,
                                      const RowVisitor& visit, std::string& error)
{
    FileDescriptor fd;
    if (!open_channel(fd, error))
        return false;
    inet_diag_req_v2 request = udp_request(address.is_v4() ? AF_INET : AF_INET6);
    request.id.idiag_sport = htons(port);
    const Reading reading =
        dump(fd.get(), request, local_address_filter(address, port), 1, visit, error);
    return reading == READ_DONE || reading == READ_ENOUGH;
}

bool UdpSocketOwner::socket_receiving(const boost::asio::ip::udp::endpoint& sender,
                                      const boost::asio::ip::udp::endpoint& receiver,
                                      UdpSocketRow& row, bool& found, std::string& error)
{
    found = false;
    FileDescriptor fd;
    if (!open_channel(fd, error))
        return false;
    // Without NLM_F_DUMP the kernel looks the socket up as it does for a datagram that
    // arrives: the source first, then the destination. Its answer is that one socket,
    // or a refusal with ENOENT when none takes the datagram.
    inet_diag_req_v2 request = udp_request(AF_INET);
    request.idiag_ext = 1 << (INET_DIAG_SKMEMINFO - 1);
    put_address(request.id.idiag_src, sender.address());
    request.id.idiag_sport = htons(sender.port());
    put_address(request.id.idiag_dst, receiver.address());
    request.id.idiag_dport = htons(receiver.port());
    request.id.idiag_if = LOOPBACK_INDEX;
    Exchange exchange;
    exchange.sequence = 1;
    if (!send_request(fd.get(), request, 0, exchange.sequence, {}, error))
        return false;
    const Reading reading = read_answer(
        fd.get(), exchange,
        [&](const UdpSocketRow& answered) {
            row = answered;
            found = true;
            return false;
        },
        error);
    if (reading == READ_FAILED && exchange.refusal == ENOENT) {
        error.clear();
        return true;
    }
    return reading == READ_ENOUGH;
}

} // namespace orvantis
