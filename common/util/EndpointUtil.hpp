#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

namespace orvantis {

// A UDP endpoint of a numeric IPv6 (optionally with "%scope") or IPv4 address and the
// port's low 16 bits; 0.0.0.0 port 0 and *ok false when the text is no address.
boost::asio::ip::udp::endpoint make_endpoint(const std::string& address, int port,
                                             bool* ok = nullptr);
// Reads "address,port" (numeric address, no lookup); false for any malformed text.
bool parse_endpoint(const std::string& text, boost::asio::ip::udp::endpoint& endpoint);
// Splits "host:port" at its one colon; false (logged) for any other text.
bool split_host_port(const std::string& text, std::string& host, std::string& port);
// Reads "host:port" and resolves the host to an IPv4 endpoint, blocking.
bool resolve_endpoint(boost::asio::io_service& io_service, const std::string& text,
                      boost::asio::ip::udp::endpoint& endpoint);
// "address,port", the form of the server protocol and the server lists.
std::string endpoint_to_text(const boost::asio::ip::udp::endpoint& endpoint);
// "address:port", or "[address]:port" for IPv6: the form of log lines.
std::string endpoint_to_log_text(const boost::asio::ip::udp::endpoint& endpoint);

// Sets the send and then the receive buffer size, logging each failure.
void set_socket_buffer_sizes(boost::asio::ip::udp::socket& socket, int size);
// True when a TCP (UDP) socket with address reuse binds to 0.0.0.0 at port.
bool is_tcp_port_free(unsigned short port);
bool is_udp_port_free(unsigned short port);
// The local IPv4 address the system would use to reach the Internet; "" on failure.
std::string get_user_local_ipaddress(boost::asio::io_service& io_service);
// True for six word characters, ".", one of the family's server domains, optionally ".".
bool is_family_domain(const std::string& text);
// Makes the whole process ignore SIGPIPE.
void ignore_sigpipe();

} // namespace orvantis
