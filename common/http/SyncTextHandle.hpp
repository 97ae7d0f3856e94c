#pragma once

#include <boost/asio/io_service.hpp>

#include <string>

namespace orvantis {

// The result slot of one synchronous request. Called as a text handler it keeps the
// code and the text; wait runs the I/O service, one ready handler at a time, until
// they are there. Share it (by a shared pointer) with the request's handler, so that a
// completion after an abandoned wait still has a slot to write into.
class sync_text_handle {
public:
    // The code before a result has come; every result code is 0 or more.
    static constexpr int NO_RESULT = -1;
    // The code of a wait given up because the I/O service failed or was stopped.
    static constexpr int WAIT_FAILED = 999;

    explicit sync_text_handle(boost::asio::io_service& io_service) : io_service_(&io_service) {}

    void operator()(int code, const std::string& text);
    // Runs ready handlers, sleeping 200 ms whenever none is ready, until the result is
    // there; 999 when polling fails or the I/O service is stopped (it stays stopped).
    int wait();

    int code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    int give_up(const std::string& reason);

    boost::asio::io_service* io_service_;
    std::string text_;
    int code_ = NO_RESULT;
};

} // namespace orvantis
