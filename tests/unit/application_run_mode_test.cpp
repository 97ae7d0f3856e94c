/*
 * Checks what building and running the common run mode does to its context, and that each run mode
 * has an id of its own. A binder that records its start takes the place of the signal manager and
 * looks up the status at that very moment. The tests then read the aspects back from the same
 * context, before and after the application has run.
 */
#include "boost/application/aspects/path.hpp"
#include "boost/application/aspects/process_id.hpp"
#include "boost/application/aspects/run_mode.hpp"
#include "boost/application/aspects/status.hpp"
#include "boost/application/common.hpp"
#include "boost/application/server.hpp"

#include <gtest/gtest.h>

namespace app = boost::application;

namespace {

// Records, when the run mode starts the signal thread, whether the status exists.
class recording_binder : public app::signal_binder {
public:
    explicit recording_binder(app::context &cxt) : app::signal_binder(cxt), cxt_(cxt) {}

    void start() override
    {
        ++starts;
        status_present_at_start = static_cast<bool>(cxt_.find<app::status>());
    }

    int starts = 0;
    bool status_present_at_start = false;

private:
    // Held by reference, so each test declares the context before the binder and it outlives it.
    app::context &cxt_;
};

struct counting_application {
    int operator()()
    {
        ++calls;
        return 0;
    }
    int calls = 0;
};

} // namespace

TEST(CommonRunMode, RegistersTheRunningAspectsBeforeItStartsTheSignalThread)
{
    app::context cxt;
    recording_binder signals(cxt);
    counting_application application;
    boost::system::error_code error;
    // Lives outside the block so that the state can still be read once the mode has been
    // destroyed.
    boost::shared_ptr<app::status> status;
    {
        app::common mode(application, signals, cxt, error);
        EXPECT_EQ(signals.starts, 1);
        EXPECT_TRUE(signals.status_present_at_start) << "a signal arriving at once must find it";
        status = cxt.find<app::status>();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state(), app::status::running);
        ASSERT_TRUE(cxt.find<app::run_mode>());
        EXPECT_EQ(cxt.find<app::run_mode>()->mode(), app::common::mode());
        EXPECT_TRUE(cxt.find<app::process_id>());
        EXPECT_TRUE(cxt.find<app::path>());
        EXPECT_EQ(application.calls, 0);
        EXPECT_EQ(mode.run(), 0);
        EXPECT_EQ(application.calls, 1);
    }
    EXPECT_EQ(status->state(), app::status::stopped) << "its end marks the application stopped";
}

TEST(CommonRunMode, KeepsAStatusAlreadyPresent)
{
    app::context cxt;
    // Starts as stopped, since a new status would say running: both a replaced and an overwritten
    // one would show.
    const boost::shared_ptr<app::status> present =
        boost::make_shared<app::status>(static_cast<int>(app::status::stopped));
    cxt.insert<app::status>(present);
    recording_binder signals(cxt);
    counting_application application;
    boost::system::error_code error;
    app::common mode(application, signals, cxt, error);
    EXPECT_EQ(cxt.find<app::status>(), present);
    EXPECT_EQ(present->state(), app::status::stopped);
}

TEST(RunModeIds, EachModeKeepsOneIdOfItsOwn)
{
    const int common_id = app::common::mode();
    const int server_id = app::server::mode();
    EXPECT_NE(common_id, server_id);
    EXPECT_EQ(app::common::mode(), common_id);
    EXPECT_EQ(app::server::mode(), server_id);
    EXPECT_GE(common_id, 0);
    EXPECT_GE(server_id, 0);
    // Two different ids that are not negative add up to at most 1 only as 0 and 1, whichever mode
    // got its id first.
    EXPECT_LE(common_id + server_id, 1) << "ids are handed out from 0";
}
