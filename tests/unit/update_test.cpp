/*
 * Checks that the event loop wrapper reports an idle run as zero handlers without an error, and
 * that a posted handler runs inside the polling call itself.
 */
#include "Update.hpp"
#include "UpdateService.hpp"

#include <gtest/gtest.h>

using orvantis::update::Update;

TEST(Update, RunOneWithoutWorkReturnsAtOnceAndStopsTheService)
{
    Update update;
    boost::system::error_code error;
    EXPECT_EQ(update.run_one(error), 0u);
    EXPECT_FALSE(error);
    EXPECT_TRUE(update.stopped());
}

TEST(Update, PollOneRunsAReadyHandler)
{
    Update update;
    bool ran = false;
    update.io_service().post([&ran] { ran = true; });
    boost::system::error_code error;
    EXPECT_EQ(update.poll_one(error), 1u);
    EXPECT_TRUE(ran);
}
