/*
 * Exercises the helpers that turn text into UDP endpoints and back, probe a port and recognise
 * family domains. Two text forms are kept apart: one helper reads address and port split by a
 * comma, while the resolving one reads them split by a colon. Results come back through an
 * out-parameter or a flag, so the tests check success first and look at the endpoint afterwards.
 * Two of the tests need an io_service, and one binds a real local socket.
 */
#include "util/EndpointUtil.hpp"

#include <gtest/gtest.h>

using boost::asio::ip::udp;

namespace {

struct EndpointCase {
    const char* text;
    bool ok;
    const char* address;
    unsigned short port;
};

} // namespace

TEST(EndpointUtil, ParseEndpointReadsTheCommaForm)
{
    // A sign before the port is accepted: "-1" wraps to 65536 - 1 = 65535, yet 70000 is refused
    // instead of wrapping.
    const EndpointCase cases[] = {
        {"192.0.2.7,7700", true, "192.0.2.7", 7700},
        {"::1,53", true, "::1", 53},
        {"127.0.0.1,+80", true, "127.0.0.1", 80},
        {"127.0.0.1,-1", true, "127.0.0.1", 65535},
        {"127.0.0.1:7700", false, "", 0},
        {"127.0.0.1,7700,1", false, "", 0},
        {"query.example,7700", false, "", 0},
        {"127.0.0.1,70000", false, "", 0},
        {"127.0.0.1,", false, "", 0},
        {"127.0.0.1,x", false, "", 0},
        {",", false, "", 0},
        {"", false, "", 0},
    };
    for (const EndpointCase& c : cases) {
        udp::endpoint endpoint;
        EXPECT_EQ(orvantis::parse_endpoint(c.text, endpoint), c.ok) << c.text;
        // What a refused text leaves in the endpoint is not pinned down here.
        if (c.ok) {
            EXPECT_EQ(endpoint.address().to_string(), c.address) << c.text;
            EXPECT_EQ(endpoint.port(), c.port) << c.text;
        }
    }
}

TEST(EndpointUtil, MakeEndpointTakesNumericAddressesOnly)
{
    bool ok = false;
    const udp::endpoint scoped = orvantis::make_endpoint("fe80::1%2", 9139, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(scoped.address().is_v6());
    EXPECT_EQ(scoped.address().to_v6().scope_id(), 2u);

    // 65616 loses its upper bits, leaving port 80, and still counts as success.
    const udp::endpoint wrapped = orvantis::make_endpoint("127.0.0.1", 65536 + 80, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(wrapped.port(), 80);

    const udp::endpoint none = orvantis::make_endpoint("no.address", 80, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(none, udp::endpoint(boost::asio::ip::address_v4::any(), 0));
}

TEST(EndpointUtil, TextForms)
{
    const udp::endpoint v4(boost::asio::ip::make_address("192.168.1.2"), 9139);
    const udp::endpoint v6(boost::asio::ip::make_address("::1"), 53);
    EXPECT_EQ(orvantis::endpoint_to_text(v4), "192.168.1.2,9139");
    EXPECT_EQ(orvantis::endpoint_to_log_text(v4), "192.168.1.2:9139");
    EXPECT_EQ(orvantis::endpoint_to_log_text(v6), "[::1]:53");
}

TEST(EndpointUtil, ResolveEndpointReadsTheColonForm)
{
    boost::asio::io_service io_service;
    udp::endpoint endpoint;
    ASSERT_TRUE(orvantis::resolve_endpoint(io_service, "127.0.0.1:7700", endpoint));
    EXPECT_EQ(endpoint, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7700));
    EXPECT_FALSE(orvantis::resolve_endpoint(io_service, "127.0.0.1", endpoint));
    // An IPv6 address without brackets is refused, although the log form writes brackets.
    EXPECT_FALSE(orvantis::resolve_endpoint(io_service, "::1:53", endpoint));
    // ".invalid" never resolves, so this asks nothing real.
    EXPECT_FALSE(orvantis::resolve_endpoint(io_service, "query1.invalid:7700", endpoint));
}

TEST(EndpointUtil, PortFreeChecksSeeABoundPort)
{
    boost::asio::io_service io_service;
    // Port 0 lets the system pick a free port, so the test depends on no fixed number.
    udp::socket holder(io_service, udp::endpoint(udp::v4(), 0));
    const unsigned short port = holder.local_endpoint().port();
    EXPECT_FALSE(orvantis::is_udp_port_free(port));
    holder.close();
    EXPECT_TRUE(orvantis::is_udp_port_free(port));
}

TEST(EndpointUtil, FamilyDomains)
{
    // The accepted first labels have six characters; five are refused. Case is ignored and one
    // final dot is allowed, but not two.
    EXPECT_TRUE(orvantis::is_family_domain("abc_12.orvantis.example"));
    EXPECT_TRUE(orvantis::is_family_domain("ABC123.Velmora.Example."));
    EXPECT_FALSE(orvantis::is_family_domain("abc12.orvantis.example"));
    EXPECT_FALSE(orvantis::is_family_domain("abc123.other.example"));
    EXPECT_FALSE(orvantis::is_family_domain("abc123.orvantis.example.."));
}
