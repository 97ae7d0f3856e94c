#pragma once

#include "exchange/SimpleUdpCommonClient0.hpp"

#include <boost/asio/deadline_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <set>
#include <string>

namespace orvantis {

class FileConfigure;

// Discovery: asks every query server at once, from one ephemeral port, for the address
// of a server of the family; the first good answer wins.
class QueryServerClient : public SimpleUdpCommonClient0,
                          public boost::enable_shared_from_this<QueryServerClient> {
public:
    // How long discovery waits for a good answer.
    static constexpr int WAIT_SECONDS = 30;
    typedef std::set<boost::asio::ip::udp::endpoint> Candidates;

    // Starts discovery over the candidates of System.servers, else the built-in ones;
    // completion gets (0, answer) or (1, empty) after wait_seconds. False, without a
    // completion ever, when there is no candidate or the socket cannot be bound.
    static bool query(boost::asio::io_service& io_service, FileConfigure* configure,
                      const ExchangeCallback& completion, int wait_seconds = WAIT_SECONDS);
    // The candidates, resolved from "host:port" texts.
    static Candidates candidates(boost::asio::io_service& io_service,
                                 FileConfigure* configure);

    QueryServerClient(boost::asio::io_service& io_service, const ExchangeCallback& completion);
    ~QueryServerClient() override;

    // Binds, starts the exchange (2 s, 4 tries) and arms the overall wait.
    bool start_listern(int wait_seconds);
    // Sends command to one candidate, awaiting its answer.
    void send_query(const ExchangeCommandPtr& command,
                    const boost::asio::ip::udp::endpoint& endpoint);

private:
    typedef boost::shared_ptr<ParentSignData<int>> AliveFlag;

    void on_query_response(const AliveFlag& alive, int code, const ExchangeCommandPtr& reply);
    void handle_wait_timeout(const boost::system::error_code& error);

    AliveFlag alive_;
    boost::asio::deadline_timer wait_timer_;
    ExchangeCallback callback_;
};

} // namespace orvantis
