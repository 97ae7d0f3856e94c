/*
 * Accepts management connections on the configured port and starts those that fit the limits.
 * start() opens, binds and listens, then begins a chain in which each finished accept deals with
 * its connection and begins the next, so one accept at most is pending. A shortage of resources
 * breaks the chain until a timer resumes it. stop() ends it by closing the acceptor, which both
 * handlers check. They capture a plain this, so the object must outlive them.
 */
#include "management/UpdateHttpService.hpp"

#include "Update.hpp"
#include "items/UpdateConfigure.hpp"
#include "log/Logger.hpp"
#include "management/HttpConnectionBoard.hpp"
#include "util/WaitExecuteLater.hpp"

#include <boost/make_shared.hpp>

#include <cerrno>

namespace orvantis {
namespace update {

namespace {

const int LISTEN_BACKLOG = 128;

// Failures that another accept at once would only repeat.
bool out_of_resources(const boost::system::error_code& error)
{
    // The numbers below are errno values and mean something only in the system category.
    if (error.category() != boost::system::system_category())
        return false;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

} // namespace

UpdateHttpService::Settings::Settings()
    : request_timeout(std::chrono::seconds(30)), max_connections(256),
      max_connections_per_address(32), user_check_window(std::chrono::minutes(1)),
      accept_pause(std::chrono::seconds(1))
{
}

UpdateHttpService::UpdateHttpService(boost::asio::io_service& io_service, const Settings& settings)
    : io_service_(io_service), settings_(settings), acceptor_(io_service),
      board_(boost::make_shared<HttpConnectionBoard>(settings.user_check_window)),
      pause_timer_(io_service),
      log_budget_(std::make_shared<LogBudget>(LogBudget::management())),
      accept_lines_(1, std::chrono::seconds(1))
{
    const WaitExecuteLater::Schedule schedule = WaitExecuteLater::schedule_on(io_service);
    log_budget_->flush_by(schedule);
    // Lines about accepts and lines about requests draw on the same budget, so a flood of one kind
    // can use up the room of the other.
    for (LogLimiter* lines : {&accept_lines_, &board_->lines()}) {
        lines->share_budgets(log_budget_, log_budget_);
        lines->flush_by(schedule);
    }
}

UpdateHttpService::~UpdateHttpService() = default;

bool UpdateHttpService::start()
{
    using boost::asio::ip::tcp;
    boost::system::error_code error;
    acceptor_.open(tcp::v4(), error);
    if (error) {
        log_error("Acceptor open failed:", error.message());
        return false;
    }
    // Lets the port be bound again soon after a restart, while old connections linger in
    // TIME_WAIT. A failure is only warned about because the bind may succeed anyway.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (error)
        log_warning("reuse_address failed:", error.message());
    const unsigned short port = static_cast<unsigned short>(update_port(get_update_configure()));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), port), error);
    if (error) {
        log_error("Bind failed:", error.message());
        return false;
    }
    acceptor_.listen(LISTEN_BACKLOG, error);
    if (error) {
        log_error("Listern failed:", error.message());
        return false;
    }
    start_accept();
    return true;
}

void UpdateHttpService::stop()
{
    boost::system::error_code error;
    // Ends a pause in progress; closing the acceptor then ends a pending accept.
    pause_timer_.cancel(error);
    acceptor_.close(error);
    if (error)
        log_error("Acceptor close failed:", error.message());
}

boost::asio::ip::tcp::endpoint UpdateHttpService::local_endpoint() const
{
    boost::system::error_code ignored;
    // An acceptor that is not open gives a default endpoint, with port 0, instead of an exception.
    return acceptor_.local_endpoint(ignored);
}

void UpdateHttpService::start_accept()
{
    // Each accept needs a new connection, as an admitted one keeps its socket. The member holds it
    // while the accept is pending.
    pending_connection_ =
        boost::make_shared<http_connection>(io_service_, board_, settings_.request_timeout);
    acceptor_.async_accept(
        pending_connection_->socket(),
        [this](const boost::system::error_code& error) { handle_accept(error); });
}

void UpdateHttpService::handle_accept(const boost::system::error_code& error)
{
    // Tested before the error, because a stop also completes the pending accept with one, and
    // going on would restart the chain.
    if (!acceptor_.is_open()) {
        log_error("accept is closed!");
        return;
    }
    if (!error) {
        admit(pending_connection_);
    } else if (out_of_resources(error)) {
        accept_lines_.log(LOG_WARNING, "Http accept failed,wait a while:", error.message());
        pause_accept();
        return;
    }
    // Also reached after other errors, such as a peer that gave up early, which concern one
    // connection and not the next.
    start_accept();
}

void UpdateHttpService::admit(const http_connection_ptr& connection)
{
    boost::system::error_code error;
    const boost::asio::ip::address peer = connection->socket().remote_endpoint(error).address();
    if (error) {
        connection->close(); // the peer has gone already
        return;
    }
    // The new connection is not counted yet: with a maximum of 256, one that finds 255 open is
    // started and one that finds 256 is closed.
    if (board_->open_connections() >= settings_.max_connections) {
        accept_lines_.log(LOG_WARNING, "Too many http connections,close the new one:",
                          board_->open_connections());
        connection->close();
    } else if (board_->open_from(peer) >= settings_.max_connections_per_address) {
        accept_lines_.log(
            LOG_WARNING,
            "Too many http connections from one address,close the new one:", peer.to_string());
        connection->close();
    } else {
        connection->start(peer);
    }
}

void UpdateHttpService::pause_accept()
{
    // start_accept makes a new connection after the pause, so the unused one need not be kept.
    pending_connection_.reset();
    pause_timer_.expires_after(settings_.accept_pause);
    pause_timer_.async_wait([this](const boost::system::error_code& error) {
        // A cancelled wait reports an error; the acceptor is checked too, since the timer may have
        // expired just before stop() cancelled it.
        if (!error && acceptor_.is_open())
            start_accept();
    });
}

} // namespace update
} // namespace orvantis
