#pragma once

// Peers for the HTTP client tests, on 127.0.0.1 only.
//
// ScriptedServer: a TCP listener in a thread of its own that plays, for every
// connection it accepts, one script: read the request (headers and a Content-Length
// body), send steps of bytes after pauses, then close or hold the connection until the
// server is destroyed. Given a TLS context it speaks TLS (plain OpenSSL, blocking).
//
// TlsCertificates: a test CA and server certificates made with the openssl tool in a
// folder of their own.

#include "test_support.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

// Bytes to send after a pause.
struct Step {
    std::string bytes;
    int pause_ms;
};

struct Script {
    enum Ending { CLOSE, HOLD };

    // Read the request before the steps.
    bool read_request = true;
    std::vector<Step> steps;
    // CLOSE ends the connection after the steps; HOLD keeps it until the server stops.
    Ending ending = CLOSE;
    // TLS: send close_notify before closing (false cuts the connection bare).
    bool close_notify = true;
    // The receive buffer of accepted connections; 0 leaves the system's.
    int receive_buffer = 0;
};

// A script that answers every request with these bytes and closes.
inline Script answer(const std::string& bytes, Script::Ending ending = Script::CLOSE)
{
    Script script;
    script.steps.push_back(Step{bytes, 0});
    script.ending = ending;
    return script;
}

class ScriptedServer {
public:
    explicit ScriptedServer(const Script& script, SSL_CTX* tls = nullptr)
        : script_(script), tls_(tls)
    {
        ::signal(SIGPIPE, SIG_IGN);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0)
            throw std::runtime_error("socket failed");
        if (script_.receive_buffer > 0)
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &script_.receive_buffer,
                         sizeof script_.receive_buffer);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("bind or listen failed");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedServer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (connection_ >= 0)
                ::shutdown(connection_, SHUT_RDWR);
        }
        woken_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS) followed by the path.
    std::string url(const std::string& path = "/") const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
               path;
    }
    // The request bytes received on each connection so far.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    // The server name that the last TLS client sent ("" for none).
    std::string server_name() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return server_name_;
    }

    static sockaddr_in loopback(unsigned short port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

private:
    // One accepted connection, plain or TLS.
    struct Channel {
        int fd;
        SSL* ssl;
        int read(char* data, int size)
        {
            return ssl ? SSL_read(ssl, data, size) : int(::recv(fd, data, size, 0));
        }
        bool write(const std::string& bytes)
        {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const int chunk = int(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
                const int n = ssl ? SSL_write(ssl, bytes.data() + sent, chunk)
                                  : int(::send(fd, bytes.data() + sent, chunk, MSG_NOSIGNAL));
                if (n <= 0)
                    return false;
                sent += std::size_t(n);
            }
            return true;
        }
    };

    void run()
    {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                connection_ = fd;
                ++connections_;
            }
            serve(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            connection_ = -1;
            ::close(fd);
        }
    }

    void serve(int fd)
    {
        Channel channel{fd, nullptr};
        if (tls_) {
            channel.ssl = SSL_new(tls_);
            SSL_set_fd(channel.ssl, fd);
            if (SSL_accept(channel.ssl) != 1) {
                ERR_clear_error();
                SSL_free(channel.ssl);
                return;
            }
            const char* name = SSL_get_servername(channel.ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard<std::mutex> lock(mutex_);
            server_name_ = name ? name : "";
        }
        if (play(channel) && script_.ending == Script::HOLD) {
            std::unique_lock<std::mutex> lock(mutex_);
            woken_.wait(lock, [this] { return stopping_; });
        }
        if (channel.ssl) {
            if (script_.close_notify)
                SSL_shutdown(channel.ssl);
            ERR_clear_error();
            SSL_free(channel.ssl);
        }
    }

    // Reads the request and sends the steps; false when the connection or the server ended.
    bool play(Channel& channel)
    {
        if (script_.read_request && !read_request(channel))
            return false;
        for (const Step& step : script_.steps) {
            if (step.pause_ms > 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (woken_.wait_for(lock, std::chrono::milliseconds(step.pause_ms),
                                    [this] { return stopping_; }))
                    return false;
            }
            if (!channel.write(step.bytes))
                return false;
        }
        return true;
    }

    bool read_request(Channel& channel)
    {
        std::string request;
        std::string::size_type body_start = std::string::npos;
        std::size_t length = 0;
        char buffer[65536];
        while (body_start == std::string::npos || request.size() < body_start + length) {
            const int n = channel.read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, std::size_t(n));
            if (body_start == std::string::npos) {
                const std::string::size_type end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    body_start = end + 4;
                    length = content_length(request.substr(0, end));
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        return body_start != std::string::npos && request.size() >= body_start + length;
    }

    static std::size_t content_length(std::string headers)
    {
        std::transform(headers.begin(), headers.end(), headers.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        const std::string::size_type at = headers.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::strtoul(headers.c_str() + at + 17, nullptr, 10);
    }

    const Script script_;
    SSL_CTX* const tls_;
    int listener_ = -1;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    int connection_ = -1;
    int connections_ = 0;
    std::vector<std::string> requests_;
    std::string server_name_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline unsigned short closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = ScriptedServer::loopback(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A test CA and three server certificates (EC P-256, SHA-256), made with the openssl tool:
//   good: signed by the CA for IP 127.0.0.1 and DNS localhost;
//   wrong_name: signed by the CA for DNS wrong.example only;
//   self_signed: for IP 127.0.0.1, signed by itself.
class TlsCertificates {
public:
    TlsCertificates()
    {
        test_support::write_file(folder_ / "min.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
        make("ca", "/CN=Orvantis Test CA",
             "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
             false);
        make("good", "/CN=good", "-addext subjectAltName=IP:127.0.0.1,DNS:localhost", true);
        make("wrong_name", "/CN=wrong.example", "-addext subjectAltName=DNS:wrong.example", true);
        make("self_signed", "/CN=127.0.0.1", "-addext subjectAltName=IP:127.0.0.1", false);
    }
    ~TlsCertificates()
    {
        for (SSL_CTX* context : contexts_)
            SSL_CTX_free(context);
    }
    TlsCertificates(const TlsCertificates&) = delete;
    TlsCertificates& operator=(const TlsCertificates&) = delete;

    std::string ca_file() const { return folder_ / "ca.pem"; }
    std::string folder() const { return folder_.path().string(); }
    // A server context with the named certificate; owned by this object.
    SSL_CTX* server_context(const std::string& name)
    {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context ||
            SSL_CTX_use_certificate_chain_file(context, (folder_ / (name + ".pem")).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, (folder_ / (name + ".key")).c_str(),
                                        SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("server context " + name);
        contexts_.push_back(context);
        return context;
    }

private:
    void make(const std::string& name, const std::string& subject, const std::string& extensions,
              bool signed_by_ca)
    {
        std::string command = "openssl req -config " + (folder_ / "min.cnf") +
                              " -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                              " -days 2 -sha256 -keyout " +
                              (folder_ / (name + ".key")) + " -out " + (folder_ / (name + ".pem")) +
                              " -subj '" + subject + "' " + extensions;
        if (name != "ca")
            command += " -addext basicConstraints=critical,CA:FALSE";
        if (signed_by_ca)
            command += " -CA " + ca_file() + " -CAkey " + (folder_ / "ca.key");
        command += " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("openssl failed: " + command);
    }

    test_support::TempFolder folder_;
    std::vector<SSL_CTX*> contexts_;
};

} // namespace http_test
