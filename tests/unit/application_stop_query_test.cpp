/*
 * Checks that a stop query and its copies follow the status in their context, even when another
 * thread changes it.
 */
#include "boost/application/aspects/status.hpp"
#include "boost/application/context.hpp"
#include "boost/application/stop_query.hpp"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace app = boost::application;

namespace {

TEST(StopQuery, ReadsTheStatusAsTheSignalThreadSetsIt)
{
    app::context cxt;
    // Must still answer false after a status is inserted: the query takes the status when it is
    // built, not at each call.
    const app::stop_query before_status(cxt);
    const auto status = boost::make_shared<app::status>(app::status::running);
    cxt.insert<app::status>(status);
    const app::stop_query query(cxt);
    const app::stop_query copy = query;
    EXPECT_FALSE(query.requested());

    std::thread([&status] { status->state(app::status::stopped); }).join();
    EXPECT_TRUE(query.requested());
    EXPECT_TRUE(copy.requested()) << "copies share the status";
    EXPECT_FALSE(before_status.requested()) << "none was there to read";
    EXPECT_FALSE(app::stop_query().requested());
}

} // namespace
