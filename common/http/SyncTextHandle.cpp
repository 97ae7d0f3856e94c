/*
 * Lets a caller block on an asynchronous request by running the I/O service itself until the
 * handler has stored a code.
 */
#include "http/SyncTextHandle.hpp"

#include "log/Logger.hpp"

#include <chrono>
#include <thread>

namespace orvantis {

namespace {

const std::chrono::milliseconds IDLE_SLEEP(200);

} // namespace

void sync_text_handle::operator()(int code, const std::string& text)
{
    code_ = code;
    text_ = text;
}

int sync_text_handle::wait()
{
    while (code_ == NO_RESULT) {
        // Checked on every round, because a stopped service runs no handlers and the loop would
        // otherwise never end.
        if (io_service_->stopped())
            return give_up("the I/O service was stopped");
        boost::system::error_code error;
        const std::size_t ran = io_service_->poll_one(error);
        if (error)
            return give_up(error.message());
        if (ran == 0 && code_ == NO_RESULT && !io_service_->stopped())
            std::this_thread::sleep_for(IDLE_SLEEP);
    }
    return code_;
}

int sync_text_handle::give_up(const std::string& reason)
{
    // Storing the code makes a later wait return at once.
    code_ = WAIT_FAILED;
    log_error("pull one error:", reason);
    return code_;
}

} // namespace orvantis
