/*
 * Checks that resolving names does not block the I/O service and that the results arrive together,
 * through that service. Each test passes NameResolver::resolve a list of hosts and ports, a
 * handler and a lookup of its own, so no name server is asked. HeldLookup keeps its lookups
 * waiting until release(), which lets a test inspect the state while a name is still out. The
 * handler runs only inside the service's run(), on the test's thread.
 */
#include "test_support.hpp"
#include "util/LookupFence.hpp"
#include "util/NameResolver.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using boost::asio::ip::udp;
using orvantis::NameResolver;

namespace {

// A lookup that answers every name with 192.0.2.1 once it is let go, and counts the
// names it was asked and the lookups that have returned.
class HeldLookup {
public:
    // The function returned keeps a pointer to this object, which must therefore outlive the
    // lookups, and release() has to be called or they wait for ever.
    NameResolver::Lookup lookup()
    {
        return [this](const NameResolver::Query& query) -> NameResolver::Result {
            std::unique_lock<std::mutex> lock(mutex_);
            asked_.push_back(query.host);
            // The wait gives up the mutex, so asked() and release() can take it while a lookup is
            // held. The condition is checked first, so a lookup that starts after release() passes
            // straight through.
            released_.wait(lock, [this] { return free_; });
            ++returned_;
            return udp::endpoint(boost::asio::ip::make_address_v4("192.0.2.1"),
                                 static_cast<unsigned short>(std::stoi(query.port)));
        };
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = true;
        released_.notify_all();
    }
    std::size_t asked()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_.size();
    }
    bool all_returned(std::size_t count)
    {
        // Waits up to about a second. The final comparison is for equality, so one lookup too many
        // fails as well.
        for (int i = 0; i < 500 && returned_.load() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return returned_.load() == count;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
    std::vector<std::string> asked_;
    std::atomic<std::size_t> returned_{0};
};

TEST(NameResolver, NumericHostsNeedNoLookupAndTheResultsComeLater)
{
    boost::asio::io_service io_service;
    // The lookup may set this on another thread; it is read only after run() has delivered the
    // results, which come after the lookup.
    bool looked_up = false;
    NameResolver::Results results;
    bool delivered = false;
    NameResolver::resolve(
        io_service, {{"127.0.0.1", "7700"}, {"10.1.2.3", "x"}, {"::1", "53"}},
        [&](const NameResolver::Results& r) {
            results = r;
            delivered = true;
        },
        [&](const NameResolver::Query&) {
            looked_up = true;
            return NameResolver::Result();
        });
    EXPECT_FALSE(delivered) << "never inside resolve";
    io_service.run();
    ASSERT_TRUE(delivered);
    // There is one result per query, in the order of the queries, and a failed one leaves its
    // place empty.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(*results[0], udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 7700));
    EXPECT_FALSE(results[1]) << "a port that is no number";
    EXPECT_TRUE(looked_up) << "an IPv6 text is no IPv4 host: it is looked up";
}

TEST(NameResolver, ALookupThatDoesNotAnswerStallsNothing)
{
    boost::asio::io_service io_service;
    HeldLookup held;
    NameResolver::Results results;
    NameResolver::resolve(
        io_service, {{"slow.example", "7700"}, {"127.0.0.1", "9"}},
        [&](const NameResolver::Results& r) { results = r; }, held.lookup());
    bool other_work = false;
    io_service.post([&] { other_work = true; });
    // Returns after 50 ms although a name is still out, having run the other work in the meantime.
    io_service.run_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(other_work);
    EXPECT_TRUE(results.empty()) << "nothing delivered while a name is out";
    EXPECT_FALSE(orvantis::LookupFence::idle()) << "a fork would wait for the lookup";
    held.release();
    // Clears a stopped state that run_for may have left, with which run() would return at once.
    io_service.restart();
    io_service.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]->port(), 7700);
    EXPECT_EQ(results[1]->port(), 9);
    // The results can arrive shortly before the lookup's thread has ended, so the fence is given
    // up to about a second to become idle.
    for (int i = 0; i < 500 && !orvantis::LookupFence::idle(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(orvantis::LookupFence::idle()) << "its thread has ended";
}

TEST(NameResolver, AtMostSixteenNamesAreLookedUp)
{
    const test_support::LogCapture log;
    boost::asio::io_service io_service;
    HeldLookup held;
    // Released beforehand, so that no lookup waits and only the number of names matters.
    held.release();
    std::vector<NameResolver::Query> queries;
    for (int n = 0; n < 20; ++n)
        queries.push_back({"name" + std::to_string(n) + ".example", "1"});
    NameResolver::Results results;
    NameResolver::resolve(
        io_service, queries, [&](const NameResolver::Results& r) { results = r; }, held.lookup());
    io_service.run();
    ASSERT_EQ(results.size(), 20u);
    EXPECT_EQ(held.asked(), NameResolver::NAME_LIMIT);
    // Index 15 is the sixteenth name and the last one looked up; 16 to 19 keep their places but
    // stay empty.
    EXPECT_TRUE(results[15]);
    EXPECT_FALSE(results[16]);
    EXPECT_TRUE(log.contains("[ERROR]: Too many names to resolve, skipped:name19.example\n"));
}

TEST(NameResolver, ResultsAfterTheIoServiceIsGoneAreDropped)
{
    HeldLookup held;
    // The handler holds a copy of this pointer, so the use count tells whether the handler still
    // exists: 2 while it waits, 1 once it is destroyed.
    const boost::shared_ptr<int> token = boost::make_shared<int>(0);
    {
        boost::asio::io_service io_service;
        NameResolver::resolve(
            io_service, {{"slow.example", "1"}},
            [token](const NameResolver::Results&) { ++*token; }, held.lookup());
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1) << "the handler went with its I/O service, on this thread";
    // Only now does the lookup finish, after its I/O service is gone. The token staying at 0 shows
    // that the handler was not called.
    held.release();
    EXPECT_TRUE(held.all_returned(1));
    EXPECT_EQ(*token, 0);
}

} // namespace
