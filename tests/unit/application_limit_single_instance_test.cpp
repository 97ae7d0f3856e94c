#include "boost/application/aspects/limit_single_instance_default_behaviour.hpp"
#include "boost/application/single_instance_check.hpp"

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace app = boost::application;

namespace {

// Each test locks under an identifier of its own, never the daemon's.
class LimitSingleInstance : public ::testing::Test {
protected:
    LimitSingleInstance()
        : id_(boost::uuids::random_generator()()),
          name_(app::limit_single_instance_default_behaviour::lock_name(id_))
    {
    }
    ~LimitSingleInstance() override
    {
        boost::interprocess::shared_memory_object::remove(name_.c_str());
    }

    boost::shared_ptr<app::limit_single_instance_default_behaviour>
    make_lock(const app::limit_single_instance::callback &callback = {})
    {
        return boost::make_shared<app::limit_single_instance_default_behaviour>(id_, callback);
    }
    bool object_exists() const
    {
        struct stat info;
        return ::stat(("/dev/shm/" + name_).c_str(), &info) == 0;
    }
    bool lock_taken(app::limit_single_instance &lock)
    {
        boost::system::error_code error;
        const bool another = lock.lock(error);
        EXPECT_FALSE(error);
        return another;
    }

    boost::uuids::uuid id_;
    std::string name_;
};

} // namespace

TEST_F(LimitSingleInstance, NameIsTheIdentifierInUpperCase)
{
    const boost::uuids::uuid id = {{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xaa, 0xbb,
                                    0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11}};
    EXPECT_EQ(app::limit_single_instance_default_behaviour::lock_name(id),
              "ABCDEF01-2345-6789-AABB-CCDDEEFF0011");
}

TEST_F(LimitSingleInstance, FirstLockCreatesAnEmptyObjectWith0644)
{
    const auto lock = make_lock();
    EXPECT_FALSE(lock_taken(*lock));
    EXPECT_FALSE(lock->is_another_instance_running());
    struct stat info;
    ASSERT_EQ(::stat(("/dev/shm/" + name_).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_size, 0);
}

TEST_F(LimitSingleInstance, ASecondLockIsRefusedAndTheRefusedOneNeverRemoves)
{
    const auto owner = make_lock();
    ASSERT_FALSE(lock_taken(*owner));
    {
        const auto refused = make_lock();
        EXPECT_TRUE(lock_taken(*refused));
        EXPECT_TRUE(refused->is_another_instance_running());
        refused->release(true);
        EXPECT_FALSE(refused->is_another_instance_running());
    }
    EXPECT_TRUE(object_exists());
    EXPECT_TRUE(lock_taken(*make_lock())) << "still refused while the owner holds it";
}

TEST_F(LimitSingleInstance, TheOwnersEndRemovesTheObject)
{
    make_lock()->lock();
    EXPECT_FALSE(object_exists());
    EXPECT_FALSE(lock_taken(*make_lock())) << "a start after an orderly end succeeds";
}

TEST_F(LimitSingleInstance, ReleaseRemovesAtOnceAndOnlyOnce)
{
    auto old_owner = make_lock();
    ASSERT_FALSE(lock_taken(*old_owner));
    old_owner->release(true);
    EXPECT_FALSE(object_exists());

    const auto new_owner = make_lock();
    ASSERT_FALSE(lock_taken(*new_owner));
    old_owner->release(true); // a repeated termination signal to the old owner
    EXPECT_TRUE(object_exists()) << "the new owner's object stays";
    old_owner.reset();
    EXPECT_TRUE(object_exists()) << "the old owner's end leaves the new object alone";
    EXPECT_TRUE(lock_taken(*make_lock()));
}

TEST_F(LimitSingleInstance, CheckTellsWhetherTheStartMustEnd)
{
    struct row {
        const char *name;
        bool taken;
        bool has_callback;
        bool callback_result;
        bool must_end;
    };
    const row rows[] = {
        {"free", false, true, false, false},
        {"taken, callback refuses", true, true, false, true},
        {"taken, callback lets it go on", true, true, true, false},
        {"taken, no callback", true, false, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const auto blocker = make_lock();
        if (r.taken) {
            ASSERT_FALSE(lock_taken(*blocker));
        }
        int calls = 0;
        app::limit_single_instance::callback callback;
        if (r.has_callback)
            callback = [&calls, &r] {
                ++calls;
                return r.callback_result;
            };
        app::context cxt;
        cxt.insert<app::limit_single_instance>(make_lock(callback));
        boost::system::error_code error;
        EXPECT_EQ(app::check_single_instance(cxt, error), r.must_end);
        EXPECT_FALSE(error);
        EXPECT_EQ(calls, r.taken && r.has_callback ? 1 : 0);
    }
}

TEST_F(LimitSingleInstance, CheckWithoutALockAspectLetsTheStartGoOn)
{
    app::context cxt;
    boost::system::error_code error;
    EXPECT_FALSE(app::check_single_instance(cxt, error));
    EXPECT_FALSE(error);
}
