#pragma once

// What the HTTP client and fetch tests share: a handler that records its calls, and
// one run of an I/O service until every operation has ended.

#include "http/HttpFetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <string>

namespace http_test {

// The longest any test lets its I/O service run.
const std::chrono::seconds RUN_LIMIT(15);

// Counts the calls of a text handler and keeps the last code and text.
struct Outcome {
    int calls = 0;
    int code = -1;
    std::string text;

    orvantis::http_text_handler handler()
    {
        return [this](int result, const std::string& answer) {
            ++calls;
            code = result;
            text = answer;
        };
    }
};

// Runs the service until nothing is left to do (the client released everything).
inline void run_to_end(boost::asio::io_service& io_service)
{
    io_service.run_for(RUN_LIMIT);
    EXPECT_TRUE(io_service.stopped()) << "the I/O service still had work";
}

// The default User-Agent line of every request.
const char USER_AGENT_LINE[] =
    "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64-1; rv:27.0) Gecko/20100101 Firefox/27.0\r\n";

} // namespace http_test
