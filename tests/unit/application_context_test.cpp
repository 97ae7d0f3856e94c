/*
 * Checks the application context, a store of shared objects keyed by type, and the auto_handler
 * that registers a termination handler in it. Each test makes its own context, inserts aspects and
 * looks them up again, so no state passes between tests. An insert answers with an empty pointer
 * when the type was free and with the object already there when it was not, which is why the tests
 * expect false from a successful insert.
 */
#include "boost/application/aspects/termination_handler_default_behaviour.hpp"
#include "boost/application/auto_handler.hpp"
#include "boost/application/context.hpp"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace app = boost::application;

namespace {

struct base_aspect {
    virtual ~base_aspect() {}
    int value = 1;
};
// Adds nothing to its base; it exists so that one object can be inserted under either of two
// types.
struct derived_aspect : base_aspect {};

// An application class as auto_handler expects one.
class fake_application {
public:
    explicit fake_application(app::context &) {}
    // A value other than 0 or 1, so that the result seen through auto_handler can be recognised as
    // this one.
    int operator()() { return 7; }
};

} // namespace

TEST(ApplicationContext, FindOfAnAbsentTypeIsEmpty)
{
    app::context cxt;
    EXPECT_FALSE(cxt.find<base_aspect>());
}

TEST(ApplicationContext, InsertStoresAndFindReturnsTheSameObject)
{
    app::context cxt;
    const boost::shared_ptr<base_aspect> aspect = boost::make_shared<base_aspect>();
    EXPECT_FALSE(cxt.insert<base_aspect>(aspect));
    EXPECT_EQ(cxt.find<base_aspect>(), aspect);
}

TEST(ApplicationContext, InsertOfAPresentTypeKeepsTheFirstAndHandsItBack)
{
    app::context cxt;
    const boost::shared_ptr<base_aspect> first = boost::make_shared<base_aspect>();
    const boost::shared_ptr<base_aspect> second = boost::make_shared<base_aspect>();
    cxt.insert<base_aspect>(first);
    // The second insert is ignored: it returns first, and the find below shows that first was not
    // replaced.
    EXPECT_EQ(cxt.insert<base_aspect>(second), first);
    EXPECT_EQ(cxt.find<base_aspect>(), first);
}

TEST(ApplicationContext, TheKeyIsTheTypeOfTheInsertNotOfTheObject)
{
    app::context cxt;
    const boost::shared_ptr<derived_aspect> as_base = boost::make_shared<derived_aspect>();
    const boost::shared_ptr<derived_aspect> as_derived = boost::make_shared<derived_aspect>();
    // The type argument converts the pointer to the base type, and that type becomes the key.
    EXPECT_FALSE(cxt.insert<base_aspect>(as_base));
    EXPECT_FALSE(cxt.find<derived_aspect>()) << "a derived object is held under the base type only";
    EXPECT_FALSE(cxt.insert<derived_aspect>(as_derived));
    EXPECT_EQ(cxt.find<base_aspect>(), as_base);
    EXPECT_EQ(cxt.find<derived_aspect>(), as_derived);
}

TEST(ApplicationContext, OperationsWorkInsideTheCallersLockedSection)
{
    app::context cxt;
    // This thread holds the context's lock for the rest of the test, so insert and find must work
    // without waiting for it to be released.
    app::context::lock_type guard(cxt);
    EXPECT_NO_THROW(cxt.check_lock(guard));
    EXPECT_FALSE(cxt.insert<int>(boost::make_shared<int>(3)));
    ASSERT_TRUE(cxt.find<int>());
    EXPECT_EQ(*cxt.find<int>(), 3);
}

TEST(ApplicationContext, CheckLockRefusesTheLockOfAnotherContext)
{
    app::context cxt;
    app::context other;
    app::context::lock_type guard(other);
    try {
        cxt.check_lock(guard);
        // Reached only if check_lock accepts a guard that locks other and not cxt.
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "Locking Error: Wrong Object Locked");
    }
}

TEST(ApplicationAutoHandler, RegistersATerminationHandlerThatAgrees)
{
    app::context cxt;
    app::auto_handler<fake_application> application(cxt);
    const boost::shared_ptr<app::termination_handler> handler =
        cxt.find<app::termination_handler>();
    // Nothing was inserted by the test, so a handler found here came from building the
    // auto_handler.
    ASSERT_TRUE(handler);
    ASSERT_TRUE(handler->is_valid());
    EXPECT_TRUE(handler->invoke());
    EXPECT_EQ(application(), 7);
}

TEST(ApplicationAutoHandler, KeepsAPresentTerminationHandler)
{
    app::context cxt;
    // The callback answers false, unlike the handler registered by default, so invoke also shows
    // which of the two is in place.
    const boost::shared_ptr<app::termination_handler> present =
        boost::make_shared<app::termination_handler_default_behaviour>([] { return false; });
    cxt.insert<app::termination_handler>(present);
    app::auto_handler<fake_application> application(cxt);
    EXPECT_EQ(cxt.find<app::termination_handler>(), present);
    EXPECT_FALSE(cxt.find<app::termination_handler>()->invoke());
}
