#pragma once

#include "log/LogLimiter.hpp"
#include "management/HttpConnection.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace orvantis {
namespace update {

class HttpConnectionBoard;

// The management interface: an HTTP/1.0 listener on 0.0.0.0 at Update.port whose
// connections each serve one request (http_connection).
class UpdateHttpService {
public:
    typedef std::chrono::steady_clock::duration Duration;

    // The daemon's limits by default; tests give shorter waits.
    struct Settings {
        Settings();
        // How long a connection may take to send its whole request (30 s).
        Duration request_timeout;
        // The most connections open at once; a further one is closed at once (256).
        std::size_t max_connections;
        // The most connections open at once from one address; a further one from it is
        // closed at once (32).
        std::size_t max_connections_per_address;
        // The window of the failed user checks of an address (1 min).
        Duration user_check_window;
        // The pause after an accept failed for lack of descriptors or memory (1 s).
        Duration accept_pause;
    };

    explicit UpdateHttpService(boost::asio::io_service& io_service,
                               const Settings& settings = Settings());
    virtual ~UpdateHttpService();
    UpdateHttpService(const UpdateHttpService&) = delete;
    UpdateHttpService& operator=(const UpdateHttpService&) = delete;

    // Opens, binds and listens (backlog 128), then accepts; false (logged) on failure.
    bool start();
    // Closes the listener; connections already accepted end by themselves.
    void stop();
    // The address listened on (its port is the one bound when Update.port is 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

private:
    // A new connection and an accept into its socket.
    void start_accept();
    void handle_accept(const boost::system::error_code& error);
    // Starts the accepted connection, or closes it when it would pass a limit.
    void admit(const http_connection_ptr& connection);
    // Starts the next accept after the pause.
    void pause_accept();

    boost::asio::io_service& io_service_;
    Settings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    http_connection_ptr pending_connection_;
    boost::shared_ptr<HttpConnectionBoard> board_;
    boost::asio::steady_timer pause_timer_;
    // The day's allowance of the lines that requests and accepts cause.
    std::shared_ptr<LogBudget> log_budget_;
    // Keeps the lines of refused and failed accepts to one a second.
    LogLimiter accept_lines_;
};

} // namespace update
} // namespace orvantis
