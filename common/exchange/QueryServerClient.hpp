#pragma once

#include "exchange/SimpleUdpCommonClient0.hpp"
#include "log/RepeatedLines.hpp"
#include "util/NameResolver.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace orvantis {

class FileConfigure;

// Discovery: asks every query server at once, from one ephemeral port, for the address
// of a server of the family; the first good answer wins. Host names are resolved off the
// main thread, so that a resolver that does not answer never stalls the daemon. Its lines
// of failure repeat at every discovery while the servers cannot be reached: they are folded
// by the lines given, which outlive the client, its exchange's lines with them.
class QueryServerClient : public SimpleUdpCommonClient0,
                          public boost::enable_shared_from_this<QueryServerClient> {
public:
    // How long discovery waits for a good answer, and its retry period.
    static constexpr std::chrono::seconds WAIT = std::chrono::seconds(30);
    static constexpr std::chrono::seconds PERIOD = std::chrono::seconds(2);
    // Re-sends allowed by the retry timer.
    static constexpr int TRIES = 4;
    typedef boost::shared_ptr<RepeatedLines> LinesPtr;

    // Starts discovery over the candidates of System.servers, else the built-in ones;
    // completion gets (0, answer), or later (1, empty) after wait, or (69, empty) when no
    // candidate resolved. False, without a completion ever, when no candidate text can be
    // read or the socket cannot be bound. lines: where the lines of failure are folded (by
    // the client itself when none).
    static bool query(boost::asio::io_service& io_service, FileConfigure* configure,
                      const ExchangeCallback& completion, Duration wait = WAIT,
                      Duration period = PERIOD,
                      const LinesPtr& lines = LinesPtr());
    // The candidates, host and port of each "host:port" text (malformed ones logged).
    static std::vector<NameResolver::Query> candidate_queries(FileConfigure* configure);

    QueryServerClient(boost::asio::io_service& io_service, const ExchangeCallback& completion,
                      const LinesPtr& lines = LinesPtr());
    ~QueryServerClient() override;

    // Binds, starts the exchange (period, 4 tries) and arms the overall wait.
    bool start_listern(Duration wait, Duration period = PERIOD);
    // Sends command to one candidate, awaiting its answer.
    void send_query(const ExchangeCommandPtr& command,
                    const boost::asio::ip::udp::endpoint& endpoint);

private:
    typedef boost::shared_ptr<ParentSignData<int>> AliveFlag;

    // Asks every candidate that resolved, each once; completes with 69 when none did.
    void send_queries(const std::vector<NameResolver::Query>& queries,
                      const NameResolver::Results& results);
    void on_query_response(int code, const ExchangeCommandPtr& reply);
    void handle_wait_timeout(const boost::system::error_code& error);
    // Hands code and reply to the completion, once; the wait ends.
    void complete(int code, const ExchangeCommandPtr& reply);

    AliveFlag alive_;
    boost::asio::steady_timer wait_timer_;
    ExchangeCallback callback_;
    // The lines of failure of every discovery: their cause is the discovery itself (an
    // empty cause), those of the exchange the candidate's address.
    LinesPtr lines_;
};

} // namespace orvantis
