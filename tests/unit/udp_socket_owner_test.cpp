// The owner of a sender's socket, read from socket tables written as the kernel writes them.
#include "test_support.hpp"

#include "util/UdpSocketOwner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <unistd.h>

using namespace orvantis;
using boost::asio::ip::make_address_v4;
using test_support::TempFolder;
using test_support::write_file;

namespace {

const char* const HEADING_V4 =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops            \n";
const char* const HEADING_V6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

// One row of a table: the local address and port as the kernel writes them, and the uid.
std::string row(const std::string& local, unsigned uid)
{
    const std::string remote = local.size() > 13 ? std::string(32, '0') + ":0000" : "00000000:0000";
    return " 1991: " + local + " " + remote + " 07 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 87572 2 000000003b651b47 0\n";
}

class SocketTables : public ::testing::Test {
protected:
    std::vector<uid_t> owners(const std::string& v4_rows, const std::string& v6_rows,
                              const char* address, unsigned short port)
    {
        write_file(folder / "udp", HEADING_V4 + v4_rows);
        write_file(folder / "udp6", HEADING_V6 + v6_rows);
        return UdpSocketOwner(folder / "udp", folder / "udp6")
            .owners(make_address_v4(address), port);
    }

    TempFolder folder;
};

} // namespace

TEST_F(SocketTables, TheRowsThatMaySendFromTheAddressAndPortGiveTheirOwners)
{
    // 0x9C40 is port 40000; 0100007F is 127.0.0.1, 0200007F 127.0.0.2, as this machine
    // (little-endian) prints them.
    struct Case {
        const char* name;
        std::string v4;
        std::string v6;
        const char* sender;
        std::vector<uid_t> owners;
    };
    const std::string mapped = "0000000000000000FFFF00000100007F:9C40";
    const Case cases[] = {
        {"bound to the sender's address", row("0100007F:9C40", 65534), "", "127.0.0.1", {65534}},
        {"bound to any address", row("00000000:9C40", 0), "", "127.0.0.1", {0}},
        {"another loopback address", row("0200007F:9C40", 1000), "", "127.0.0.2", {1000}},
        {"bound to another address", row("0200007F:9C40", 1000), "", "127.0.0.1", {}},
        {"another port", row("0100007F:9C41", 1000), "", "127.0.0.1", {}},
        {"no row", "", "", "127.0.0.1", {}},
        {"v4-mapped in udp6", "", row(mapped, 1000), "127.0.0.1", {1000}},
        {"any address of udp6", "", row(std::string(32, '0') + ":9C40", 7), "127.0.0.1", {7}},
        {"::1 never sends to IPv4",
         "",
         row("00000000000000000000000001000000:9C40", 7),
         "127.0.0.1",
         {}},
        {"a port shared by two users",
         row("00000000:9C40", 0) + row("0100007F:9C40", 65534),
         "",
         "127.0.0.1",
         {0, 65534}},
        {"rows of both tables",
         row("00000000:9C40", 0),
         row(mapped, 65534),
         "127.0.0.1",
         {0, 65534}},
        {"malformed rows are skipped",
         " 1: 0100007F:9C40\n 2: 01X0007F:9C40 x x x x x 5\n 3: 0100007F:9C40 x x x x x -5\n" +
             row("0100007F:9C40", 3),
         "",
         "127.0.0.1",
         {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(owners(c.v4, c.v6, c.sender, 40000), c.owners);
    }
}

TEST_F(SocketTables, TablesThatCannotBeReadFindNobody)
{
    EXPECT_TRUE(UdpSocketOwner(folder / "none", folder / "none6")
                    .owners(make_address_v4("127.0.0.1"), 40000)
                    .empty());
}

TEST(SocketOwner, ALiveSocketIsFoundInTheSystemsTables)
{
    boost::asio::io_service io_service;
    boost::asio::ip::udp::socket socket(
        io_service, boost::asio::ip::udp::endpoint(make_address_v4("127.0.0.1"), 0));
    const unsigned short port = socket.local_endpoint().port();
    EXPECT_EQ(UdpSocketOwner().owners(make_address_v4("127.0.0.1"), port),
              std::vector<uid_t>{::geteuid()});
    EXPECT_TRUE(UdpSocketOwner().owners(make_address_v4("127.0.0.2"), port).empty());
}
