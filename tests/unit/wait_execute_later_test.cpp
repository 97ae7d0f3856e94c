/*
 * Checks when WaitExecuteLater runs the functions given to it, and when it lets go of them. Order
 * is read from a string the functions append to, and ownership from the use count of a shared
 * token they capture.
 */
#include "util/WaitExecuteLater.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>

using orvantis::WaitExecuteLater;

namespace {

TEST(WaitExecuteLater, RunsInTheOrderOfTheDeadlines)
{
    boost::asio::io_service io_service;
    WaitExecuteLater later(io_service);
    std::string order;
    later.execute_later_ms(40, [&order] { order += "40ms "; });
    later.execute_later_ms(10, [&order] { order += "10ms "; });
    later.execute_later(0, [&order] { order += "0s "; });
    // Scheduled last but run first: a negative delay is not raised to zero, so its deadline lies
    // before that of the 0 s call.
    later.execute_later(-5, [&order] { order += "-5s "; });
    io_service.run();
    EXPECT_EQ(order, "-5s 0s 10ms 40ms ");
}

TEST(WaitExecuteLater, AZeroDelayRunsAfterTheSchedulingHandlerReturned)
{
    boost::asio::io_service io_service;
    WaitExecuteLater later(io_service);
    std::string order;
    io_service.post([&] {
        later.execute_later(0, [&order] { order += "later "; });
        order += "handler ";
    });
    io_service.run();
    EXPECT_EQ(order, "handler later ");
}

TEST(WaitExecuteLater, AStoppedServiceNeverRunsTheFunctionAndKeepsNothing)
{
    const boost::shared_ptr<int> token = boost::make_shared<int>(7);
    bool ran = false;
    {
        boost::asio::io_service io_service;
        WaitExecuteLater later(io_service);
        later.execute_later(3600, [token, &ran] { ran = *token == 7; });
        later.execute_later_ms(3600 * 1000, [token, &ran] { ran = *token == 7; });
        // The local token and one copy in each of the two waiting functions make 3.
        EXPECT_EQ(token.use_count(), 3);
        // Runs only what is ready, so the test does not wait out the hour.
        io_service.poll();
        io_service.stop();
        io_service.run();
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1) << "the function copies are released with the service";
}

TEST(WaitExecuteLater, EachCallRunsOnceAndReleasesItsCopy)
{
    boost::asio::io_service io_service;
    WaitExecuteLater later(io_service);
    const boost::shared_ptr<int> token = boost::make_shared<int>(0);
    later.execute_later(0, [token] { ++*token; });
    io_service.run();
    // Without this the second run would return at once, and a function left queued would go
    // unnoticed.
    io_service.restart();
    io_service.run();
    EXPECT_EQ(*token, 1);
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
