// The lookups on their own thread: each verdict comes to the loop, tells when its lookup
// began, and the ports of listed items are looked up before the others that wait.
#include "test_support.hpp"

#include "sender/SocketLookups.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvantis;
using namespace orvantis::update;

TEST(SocketLookups, VerdictsComeToTheLoopFromTheThreadTheListedPortsFirst)
{
    boost::asio::io_service io_service;
    // The first lookup holds the thread until the others have been asked for.
    std::mutex mutex;
    std::condition_variable opened, began;
    bool open = false, first_began = false;
    const std::thread::id loop = std::this_thread::get_id();
    std::atomic<bool> on_loop(false);
    SocketLookups::Settings settings;
    settings.share = 1.0;
    settings.lookup = [&](unsigned short port, const UdpSocketOwner::RowVisitor& visit,
                          std::string&) {
        on_loop = on_loop || std::this_thread::get_id() == loop;
        if (port == 4000) {
            std::unique_lock<std::mutex> lock(mutex);
            first_began = true;
            began.notify_all();
            opened.wait(lock, [&] { return open; });
        }
        visit(UdpSocketRow{boost::asio::ip::make_address("127.0.0.1"), port, 0, port});
        return true;
    };
    std::vector<SocketLookups::Result> results;
    const auto lookups = boost::make_shared<SocketLookups>(
        io_service, settings, [&](const SocketLookups::Result& result) {
            EXPECT_EQ(std::this_thread::get_id(), loop);
            results.push_back(result);
        });
    lookups->start(9139);
    const auto asked = SocketLookups::Clock::now();
    lookups->request(4000, false);
    {
        // The thread has taken 4000 and waits in its lookup.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(began.wait_for(lock, std::chrono::seconds(10), [&] { return first_began; }));
    }
    lookups->request(4001, false);
    lookups->request(4002, false);
    lookups->request(5000, true);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(test_support::run_handlers_until(io_service, [&] { return results.size() >= 4; }));
    lookups->stop();
    EXPECT_FALSE(on_loop) << "never on the loop";
    ASSERT_GE(results.size(), 4u);
    std::vector<unsigned short> order;
    for (const SocketLookups::Result& result : results) {
        order.push_back(result.port);
        EXPECT_GE(result.begun, asked);
        EXPECT_TRUE(result.verdict.trusted);
    }
    EXPECT_EQ(order[0], 4000);
    EXPECT_EQ(order[1], 5000) << "the listed item's port before those that waited before it";
}
