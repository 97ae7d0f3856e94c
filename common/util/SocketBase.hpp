#pragma once

#include "log/Logger.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace orvantis {

// The family's abstract socket: TCP, TLS over TCP, or UDP.
class SocketBase {
public:
    virtual ~SocketBase() = default;

    // Open and not closed through this wrapper.
    virtual bool is_open() const = 0;
    // Shuts down and closes; repeated only when forced. Close errors are logged.
    virtual void close(bool force) = 0;
    // Shuts down and closes once; error reports the close.
    virtual void close(boost::system::error_code& error) = 0;
    virtual bool is_ssl() const = 0;
    virtual bool is_udp() const { return false; }
    // Cancels the pending asynchronous operations.
    virtual boost::system::error_code cancel() = 0;
    // The remote endpoint's address as text.
    virtual std::string client_ip() const = 0;
    virtual boost::asio::ip::address remote_address() const = 0;

protected:
    // The close steps shared by the implementations, over the lowest socket layer.
    template <class Socket> void close_layer(Socket& socket, bool force, const char* failure);
    template <class Socket> void close_layer(Socket& socket, boost::system::error_code& error);

    bool closed_ = false;
};

template <class Socket>
void SocketBase::close_layer(Socket& socket, bool force, const char* failure)
{
    if (closed_ && !force)
        return;
    closed_ = true;
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    try {
        socket.close();
    } catch (const boost::system::system_error& e) {
        log_error(failure, e.what());
    }
}

template <class Socket>
void SocketBase::close_layer(Socket& socket, boost::system::error_code& error)
{
    if (closed_)
        return;
    closed_ = true;
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(error);
}

} // namespace orvantis
