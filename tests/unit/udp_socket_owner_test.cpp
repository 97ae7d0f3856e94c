// The sockets bound to a port, asked from the kernel: both families, whatever the address.
#include "util/UdpSocketOwner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include <sys/stat.h>

#include <unistd.h>

using namespace orvantis;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

// Collects every row, since the visitor always asks for more. A failed lookup marks the calling
// test as failed but still returns the rows gathered so far.
std::vector<UdpSocketRow> sockets_on(unsigned short port)
{
    std::vector<UdpSocketRow> rows;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::sockets_on_port(
        port,
        [&rows](const UdpSocketRow& row) {
            rows.push_back(row);
            return true;
        },
        error))
        << error;
    return rows;
}

bool lists(const std::vector<UdpSocketRow>& rows, const char* address, unsigned short port)
{
    return std::any_of(rows.begin(), rows.end(), [&](const UdpSocketRow& row) {
        return row.address == make_address(address) && row.port == port && row.uid == ::geteuid();
    });
}

} // namespace

TEST(UdpSocketOwner, TheSocketsOfBothFamiliesOnThePortAreListedWhateverTheirAddress)
{
    boost::asio::io_service io_service;
    // Port 0 lets the kernel choose a free port, which the next socket then takes at another
    // loopback address; two different addresses do not clash on one port.
    udp::socket first(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = first.local_endpoint().port();
    udp::socket second(io_service, udp::endpoint(make_address("127.0.0.2"), port));
    udp::socket dual(io_service, udp::endpoint(udp::v6(), 0));
    const unsigned short dual_port = dual.local_endpoint().port();
    udp::socket mapped(io_service, udp::v6());
    // An IPv4-mapped address is bound through a socket of IPv6, and its row must keep the mapped
    // form.
    mapped.bind(udp::endpoint(make_address("::ffff:127.0.0.1"), 0));
    const unsigned short mapped_port = mapped.local_endpoint().port();

    const std::vector<UdpSocketRow> rows = sockets_on(port);
    // An empty list would pass this check as well; the two lookups by address that follow show
    // that there were rows at all.
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [port](const UdpSocketRow& row) {
        return row.port == port;
    })) << "only that port";
    EXPECT_TRUE(lists(rows, "127.0.0.1", port));
    EXPECT_TRUE(lists(rows, "127.0.0.2", port));
    EXPECT_TRUE(lists(sockets_on(dual_port), "::", dual_port));
    EXPECT_TRUE(lists(sockets_on(mapped_port), "::ffff:127.0.0.1", mapped_port));

    first.close();
    second.close();
    const std::vector<UdpSocketRow> after = sockets_on(port);
    EXPECT_FALSE(lists(after, "127.0.0.1", port) || lists(after, "127.0.0.2", port))
        << "closed sockets are gone";
}

TEST(UdpSocketOwner, TheLookupGivesEachSocketsInodeAndEndsWhenTheVisitorHasEnough)
{
    boost::asio::io_service io_service;
    std::vector<std::unique_ptr<udp::socket>> held;
    held.emplace_back(new udp::socket(io_service, udp::endpoint(make_address("127.0.0.1"), 0)));
    const unsigned short port = held[0]->local_endpoint().port();
    // Each on an address of its own, as many as the loopback has.
    for (unsigned long n = 1; n < 600; ++n)
        held.emplace_back(new udp::socket(
            io_service, udp::endpoint(boost::asio::ip::address_v4(0x7f030000 + n), port)));
    // The inode that fstat gives for a socket's descriptor is the number the kernel lists for it,
    // which ties each row to a socket of this test.
    std::set<ino_t> inodes;
    for (const auto& socket : held) {
        struct stat info;
        ASSERT_EQ(::fstat(socket->native_handle(), &info), 0);
        inodes.insert(info.st_ino);
    }

    std::set<ino_t> listed;
    for (const UdpSocketRow& row : sockets_on(port))
        listed.insert(row.inode);
    // Comparing whole sets catches a socket left out as well as one that does not belong here.
    EXPECT_EQ(listed, inodes);

    // More sockets than one part of the answer holds: the lookup ends within the first.
    int visits = 0;
    std::string error;
    // The visitor answers true at 1 and 2 and false at 3. Ending early is no error, so the call
    // still returns true, and no fourth row may be handed over.
    EXPECT_TRUE(UdpSocketOwner::sockets_on_port(
        port, [&visits](const UdpSocketRow&) { return ++visits < 3; }, error));
    EXPECT_EQ(visits, 3);
}

TEST(UdpSocketOwner, ARowTellsTheBytesWaitingToBeReadAndWhetherASocketOfIpv6TakesIpv6Alone)
{
    boost::asio::io_service io_service;
    udp::socket quiet(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = quiet.local_endpoint().port();
    // Gives the first row with the address. Without one the test is marked as failed and a default
    // row is returned, so that the expectations after it still have something to look at.
    const auto row_of = [](unsigned short on, const char* address) {
        for (const UdpSocketRow& row : sockets_on(on))
            if (row.address == make_address(address))
                return row;
        ADD_FAILURE() << "no socket of " << address << " on " << on;
        return UdpSocketRow();
    };
    EXPECT_EQ(row_of(port, "127.0.0.1").receive_queue, 0u);
    udp::socket sender(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    // Nothing reads from the quiet socket, so the three datagrams stay queued: at least 300 bytes.
    const std::string datagram(100, 'x');
    for (int n = 0; n < 3; ++n)
        sender.send_to(boost::asio::buffer(datagram), quiet.local_endpoint());
    // The queue counts the datagrams' buffers, their bookkeeping included.
    EXPECT_GE(row_of(port, "127.0.0.1").receive_queue, 3 * datagram.size());

    udp::socket dual(io_service, udp::endpoint(udp::v6(), 0));
    const unsigned short dual_port = dual.local_endpoint().port();
    EXPECT_FALSE(row_of(dual_port, "::").v6_only);
    udp::socket alone(io_service, udp::v6());
    // The option has to come before bind, as Linux refuses to change it on a socket that has a
    // port.
    alone.set_option(boost::asio::ip::v6_only(true));
    alone.bind(udp::endpoint(udp::v6(), 0));
    EXPECT_TRUE(row_of(alone.local_endpoint().port(), "::").v6_only);
    EXPECT_FALSE(row_of(port, "127.0.0.1").v6_only);
}

namespace {

// Stands for the source of the datagram asked about. No socket is bound to it in these tests, as
// the lookup is given endpoints and needs no traffic.
const udp::endpoint DAEMON(make_address("127.0.0.1"), 9139);

// The socket that takes a datagram from the daemon's port to 127.0.0.1 at port, if any.
std::optional<UdpSocketRow> taking(unsigned short port)
{
    // Two outcomes are kept apart: a failed lookup returns false with an error, while a port where
    // nothing takes the datagram returns true with found left false.
    UdpSocketRow row;
    bool found = false;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::socket_receiving(
        DAEMON, udp::endpoint(make_address("127.0.0.1"), port), row, found, error))
        << error;
    if (!found)
        return std::nullopt;
    return row;
}

// Keeps inodes and not rows, so a test can compare with the sockets it opened whatever order they
// are listed in.
std::set<ino_t> inodes_bound_to(const char* address, unsigned short port)
{
    std::set<ino_t> inodes;
    std::string error;
    EXPECT_TRUE(UdpSocketOwner::sockets_bound_to(
        make_address(address), port,
        [&inodes](const UdpSocketRow& row) {
            inodes.insert(row.inode);
            return true;
        },
        error))
        << error;
    return inodes;
}

ino_t inode_of(const udp::socket& socket)
{
    struct stat info;
    EXPECT_EQ(::fstat(const_cast<udp::socket&>(socket).native_handle(), &info), 0);
    return info.st_ino;
}

// The assertion leaves this helper only; the calling test goes on, marked as failed.
void set_flag(udp::socket& socket, int level, int name)
{
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket.native_handle(), level, name, &on, sizeof on), 0);
}

} // namespace

TEST(UdpSocketOwner, TheSocketThatTakesADatagramIsTheOneTheKernelGivesIt)
{
    boost::asio::io_service io_service;
    struct Case {
        const char* name;
        const char* address;
        bool v6_only;
        const char* connect_to; // nullptr: not connected
        unsigned short connect_port;
        bool on_loopback_device;
        bool takes;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", false, nullptr, 0, false, true},
        {"0.0.0.0", "0.0.0.0", false, nullptr, 0, false, true},
        {":: dual-stack", "::", false, nullptr, 0, false, true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false, nullptr, 0, false, true},
        {":: of IPv6 alone", "::", true, nullptr, 0, false, false},
        {"::1", "::1", false, nullptr, 0, false, false},
        {"127.0.0.2", "127.0.0.2", false, nullptr, 0, false, false},
        {"connected elsewhere", "127.0.0.1", false, "127.0.0.1", 53, false, false},
        {"connected to the sender", "127.0.0.1", false, "127.0.0.1", DAEMON.port(), false, true},
        {"bound to the loopback device", "127.0.0.1", false, nullptr, 0, true, true},
    };
    for (const Case& c : cases) {
        const boost::asio::ip::address address = make_address(c.address);
        udp::socket socket(io_service, address.is_v4() ? udp::v4() : udp::v6());
        if (address.is_v6())
            socket.set_option(boost::asio::ip::v6_only(c.v6_only));
        if (c.on_loopback_device) {
            // The length 3 covers the two letters and the ending null.
            ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3),
                      0);
        }
        // Each case gets a port of its own, and its socket closes at the end of the turn, so no
        // case can answer for another.
        socket.bind(udp::endpoint(address, 0));
        if (c.connect_to)
            socket.connect(udp::endpoint(make_address(c.connect_to), c.connect_port));
        const std::optional<UdpSocketRow> row = taking(socket.local_endpoint().port());
        ASSERT_EQ(row.has_value(), c.takes) << c.name;
        if (row) {
            // The same inode shows that the row is this very socket and not merely one on the same
            // port.
            EXPECT_EQ(row->inode, inode_of(socket)) << c.name;
            EXPECT_EQ(row->address, address) << c.name;
        }
    }
}

TEST(UdpSocketOwner, TheSocketThatTakesADatagramComesWithItsMemory)
{
    boost::asio::io_service io_service;
    udp::socket quiet(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = quiet.local_endpoint().port();
    std::optional<UdpSocketRow> row = taking(port);
    ASSERT_TRUE(row);
    // The state before any datagram, against which the later growth of memory and drops is read.
    EXPECT_EQ(row->receive_memory, 0u);
    EXPECT_GT(row->receive_buffer, 0u);
    EXPECT_EQ(row->drops, 0u);

    udp::socket sender(io_service, udp::endpoint(make_address("127.0.0.1"), 0));
    const std::string datagram(100, 'x');
    for (int n = 0; n < 3; ++n)
        sender.send_to(boost::asio::buffer(datagram), quiet.local_endpoint());
    row = taking(port);
    ASSERT_TRUE(row);
    EXPECT_GE(row->receive_memory, 3 * datagram.size()) << "the buffers, bookkeeping included";
    EXPECT_EQ(row->drops, 0u);

    // More than the buffer holds: the rest is dropped.
    const std::uint32_t buffer = row->receive_buffer;
    // Counts payload only, while the buffer is charged for bookkeeping too, so twice its size is
    // sure to overflow it. A buffer of 200000 bytes would get 4000 datagrams of 100.
    for (std::uint32_t sent = 0; sent < 2 * buffer; sent += datagram.size())
        sender.send_to(boost::asio::buffer(datagram), quiet.local_endpoint());
    row = taking(port);
    ASSERT_TRUE(row);
    EXPECT_GT(row->drops, 0u);
    // Memory grows by a whole datagram's charge at a time, so a full queue can end a little below
    // the limit; 2048 allows for that.
    EXPECT_GE(row->receive_memory + 2048, buffer) << "full";
}

TEST(UdpSocketOwner, OnlyTheSocketsBoundToTheAddressAndPortAreGiven)
{
    boost::asio::io_service io_service;
    // Two sockets of the port at 127.0.0.1, sharing it, and others beside them.
    udp::socket first(io_service, udp::v4());
    // SO_REUSEPORT must be set on each of the sharing sockets before its bind, or the second bind
    // to the same address and port fails.
    set_flag(first, SOL_SOCKET, SO_REUSEPORT);
    first.bind(udp::endpoint(make_address("127.0.0.1"), 0));
    const unsigned short port = first.local_endpoint().port();
    udp::socket second(io_service, udp::v4());
    set_flag(second, SOL_SOCKET, SO_REUSEPORT);
    second.bind(first.local_endpoint());
    udp::socket connected(io_service, udp::v4());
    set_flag(connected, SOL_SOCKET, SO_REUSEPORT);
    connected.bind(first.local_endpoint());
    // Connecting sets the remote end and leaves the local address as it was, so this socket still
    // counts as bound to 127.0.0.1.
    connected.connect(udp::endpoint(make_address("127.0.0.1"), 53));
    udp::socket any(io_service, udp::v4());
    set_flag(any, SOL_SOCKET, SO_REUSEPORT);
    any.bind(udp::endpoint(make_address("0.0.0.0"), port));
    udp::socket v6_alone(io_service, udp::v6());
    // Limited to IPv6, the wildcard does not clash with the IPv4 sockets that hold the same port.
    v6_alone.set_option(boost::asio::ip::v6_only(true));
    v6_alone.bind(udp::endpoint(udp::v6(), port));
    // Beside 0.0.0.0 only those that share the port with it.
    std::vector<std::unique_ptr<udp::socket>> beside;
    for (unsigned long n = 2; n < 600; ++n) {
        beside.emplace_back(new udp::socket(io_service, udp::v4()));
        set_flag(*beside.back(), SOL_SOCKET, SO_REUSEPORT);
        beside.back()->bind(udp::endpoint(boost::asio::ip::address_v4(0x7f000000 + n), port));
    }

    EXPECT_EQ(inodes_bound_to("127.0.0.1", port),
              (std::set<ino_t>{inode_of(first), inode_of(second), inode_of(connected)}))
        << "connected ones too, none of another address";
    EXPECT_EQ(inodes_bound_to("0.0.0.0", port), std::set<ino_t>{inode_of(any)});
    EXPECT_EQ(inodes_bound_to("::", port), std::set<ino_t>{inode_of(v6_alone)});
    EXPECT_EQ(inodes_bound_to("127.0.0.3", port), std::set<ino_t>{inode_of(*beside[1])});

    // An IPv4-mapped address is asked for among the sockets of IPv6.
    udp::socket mapped(io_service, udp::v6());
    mapped.bind(udp::endpoint(make_address("::ffff:127.0.0.1"), 0));
    const unsigned short mapped_port = mapped.local_endpoint().port();
    EXPECT_EQ(inodes_bound_to("::ffff:127.0.0.1", mapped_port), std::set<ino_t>{inode_of(mapped)});
    EXPECT_TRUE(inodes_bound_to("127.0.0.1", mapped_port).empty());
    EXPECT_TRUE(inodes_bound_to("::", mapped_port).empty());
}
