/*
 * Turns texts into UDP endpoints and back, probes local ports and the local address, and sets
 * socket and signal options. Two text forms exist side by side: "address,port" with a numeric
 * address, and "host:port", whose host may be a name that resolve_endpoint looks up. Both are cut
 * by split_at and refused unless exactly two pieces come out. The parsing functions fill in their
 * endpoint, host or port only on success, so a caller's earlier value survives a false.
 */
#include "util/EndpointUtil.hpp"

#include "log/Logger.hpp"
#include "util/StringUtil.hpp"

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <csignal>
#include <iostream>
#include <vector>

namespace orvantis {

namespace {

using boost::asio::ip::udp;

// Reads a numeric IPv6 address (with an optional scope) or else an IPv4 address.
bool read_address(const std::string& text, boost::asio::ip::address& address)
{
    // The overloads with an error code do not throw, so a text that is no IPv6 address simply
    // moves on to the IPv4 attempt.
    boost::system::error_code error;
    const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, error);
    if (!error) {
        address = v6;
        return true;
    }
    const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(text, error);
    if (error)
        return false;
    address = v4;
    return true;
}

// Splits text at every separator; "a,,b" gives three pieces.
std::vector<std::string> split_at(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    // Adjacent separators are not merged and a text without any gives one piece, so the callers'
    // test for two pieces catches missing and surplus separators alike.
    boost::algorithm::split(pieces, text, [separator](char c) { return c == separator; });
    return pieces;
}

// Each step runs only if the one before succeeded, so error keeps the first failure. Any failure
// counts as not free, a missing right to bind included. The socket is closed before the return, so
// the answer holds for that moment only and reserves nothing.
template <class Protocol> bool is_port_free(unsigned short port)
{
    boost::asio::io_service io_service;
    typename Protocol::socket socket(io_service);
    boost::system::error_code error;
    const typename Protocol::endpoint local(Protocol::v4(), port);
    socket.open(local.protocol(), error);
    if (!error)
        socket.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error)
        socket.bind(local, error);
    // Shutdown of an unconnected socket reports an error; a variable of its own keeps that from
    // replacing the result of bind.
    boost::system::error_code ignored;
    if (!error)
        socket.shutdown(Protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
    return !error;
}

} // namespace

udp::endpoint make_endpoint(const std::string& address, int port, bool* ok)
{
    boost::asio::ip::address parsed;
    const bool readable = read_address(address, parsed);
    if (ok)
        *ok = readable;
    if (!readable)
        return udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    // The mask wraps instead of refusing: 65537 becomes port 1.
    return udp::endpoint(parsed, static_cast<unsigned short>(port & 0xFFFF));
}

bool parse_endpoint(const std::string& text, udp::endpoint& endpoint)
{
    const std::vector<std::string> pieces = split_at(text, ',');
    if (pieces.size() != 2) {
        log_error("Wrong str to endpoint:", text);
        return false;
    }
    boost::asio::ip::address address;
    unsigned short port = 0;
    try {
        // The whole piece must convert, so "", "80 " and "65536" all throw and end in false.
        port = boost::lexical_cast<unsigned short>(pieces[1]);
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
    if (!read_address(pieces[0], address))
        return false;
    endpoint = udp::endpoint(address, port);
    return true;
}

bool split_host_port(const std::string& text, std::string& host, std::string& port)
{
    const std::vector<std::string> pieces = split_at(text, ':');
    if (pieces.size() != 2) {
        log_error("Wrong str to endpoint:", text);
        return false;
    }
    // Neither piece is checked further: "host:" passes with an empty port. An IPv6 host never gets
    // here, as its own colons give more pieces.
    host = pieces[0];
    port = pieces[1];
    return true;
}

bool resolve_endpoint(boost::asio::io_service& io_service, const std::string& text,
                      udp::endpoint& endpoint)
{
    std::string host, port;
    if (!split_host_port(text, host, port))
        return false;
    // A numeric host needs no lookup; the address-configured flag would refuse even
    // 127.0.0.1 on a machine whose only configured interface is the loopback.
    boost::system::error_code error;
    // The parsed address is dropped; only error matters, choosing the flags below. The resolve
    // call then overwrites it with its own result.
    boost::asio::ip::make_address_v4(host, error);
    udp::resolver::query::flags flags = udp::resolver::query::address_configured;
    if (!error)
        flags = udp::resolver::query::numeric_host;
    udp::resolver resolver(io_service);
    // udp::v4() restricts the answer to IPv4 addresses. The port goes to the resolver as text, so
    // a service name is looked up as well.
    const udp::resolver::query query(udp::v4(), host, port, flags);
    udp::resolver::iterator found = resolver.resolve(query, error);
    if (error) {
        log_error("Resolve host:", text, ",failed:", error.message());
        return false;
    }
    // A default-constructed iterator marks the end, which must not be dereferenced; otherwise the
    // first address found is taken.
    if (found == udp::resolver::iterator()) {
        log_error("No address to resolve for domain:", host);
        return false;
    }
    endpoint = *found;
    return true;
}

std::string endpoint_to_text(const udp::endpoint& endpoint)
{
    // The temporary address string lives until the whole call ends, so the pointer from c_str
    // stays valid while the text is formatted.
    return format_text("%s,%d", endpoint.address().to_string().c_str(),
                       static_cast<int>(endpoint.port()));
}

std::string endpoint_to_log_text(const udp::endpoint& endpoint)
{
    const std::string address = endpoint.address().to_string();
    // An IPv6 address has colons of its own; the brackets keep the port apart, as in "[::1]:53".
    const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
    return host + ":" + std::to_string(endpoint.port());
}

void set_socket_buffer_sizes(udp::socket& socket, int size)
{
    boost::system::error_code error;
    // A failure here does not stop the receive size from being set. Linux caps a size above its
    // limit without an error, so silence does not prove that size was granted.
    socket.set_option(boost::asio::socket_base::send_buffer_size(size), error);
    if (error)
        log_warning("Set send_buffer_size failed:", error.message());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(size), error);
    if (error)
        log_warning("Set receive_buffer_size failed:", error.message());
}

bool is_tcp_port_free(unsigned short port) { return is_port_free<boost::asio::ip::tcp>(port); }

bool is_udp_port_free(unsigned short port) { return is_port_free<udp>(port); }

std::string get_user_local_ipaddress(boost::asio::io_service& io_service)
{
    try {
        udp::socket socket(io_service);
        // Connecting a UDP socket sends no packet: the system only picks a route and with it the
        // local address, which is read back next. Without a route it throws, and the result is "".
        socket.connect(udp::endpoint(boost::asio::ip::make_address_v4("1.1.1.1"), 53));
        return socket.local_endpoint().address().to_string();
    } catch (const std::exception& e) {
        std::cout << "get_user_local_ipaddress failed:" << e.what() << std::endl;
        log_error("get_user_local_ipaddress failed:", e.what());
        return std::string();
    }
}

bool is_family_domain(const std::string& text)
{
    // Compiled once, at the first call. regex_match must cover the whole text, so a longer name
    // that merely contains a match is refused; letter case does not matter.
    static const boost::regex pattern(
        "\\w{6}\\.(orvantis\\.example|orvantis-node\\.example|velmora\\.example|"
        "velmora-node\\.example)\\.?",
        boost::regex::icase);
    return boost::regex_match(text, pattern);
}

// A write to a closed pipe or socket then fails with EPIPE instead of ending the process. Children
// inherit the ignored state, even through exec, unless they reset it.
void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace orvantis
