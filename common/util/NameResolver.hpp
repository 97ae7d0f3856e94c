#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace orvantis {

// Resolves host names to IPv4 UDP endpoints without ever blocking the I/O service: each
// name is looked up on a short-lived thread of its own, so that a resolver that does not
// answer stalls nothing, and the results come back on the I/O service. A numeric host
// needs no thread. Results that arrive after the I/O service is gone are dropped.
class NameResolver {
public:
    // One name to resolve: a host and a port, both texts.
    struct Query {
        std::string host;
        std::string port;
    };
    typedef boost::optional<boost::asio::ip::udp::endpoint> Result;
    // One result per query, in the order of the queries; empty when nothing resolved.
    typedef std::vector<Result> Results;
    typedef boost::function<void(const Results&)> Handler;
    // What a thread runs for a name; the system's resolver unless a test gives another.
    typedef boost::function<Result(const Query&)> Lookup;
    // The most names looked up by one call; the rest are logged and give no result.
    static constexpr std::size_t NAME_LIMIT = 16;

    // Resolves queries; handler runs once, later, on io_service, with every result.
    static void resolve(boost::asio::io_service& io_service, const std::vector<Query>& queries,
                        const Handler& handler, const Lookup& lookup = system_lookup);
    // The system's resolver (getaddrinfo), IPv4 only; blocks the calling thread.
    static Result system_lookup(const Query& query);
    // A numeric IPv4 host and a numeric port, read without any lookup.
    static Result numeric(const Query& query);
};

} // namespace orvantis
