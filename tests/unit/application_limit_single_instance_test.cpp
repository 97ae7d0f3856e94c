/*
 * Tests the lock that allows one running instance per identifier: an object in /dev/shm named
 * after the identifier, with a flock on it that marks a live owner. The fixture gives each test a
 * fresh name, makes lock objects, plants what other processes might leave under the name, and
 * removes leftovers at the end. Several tests fork children, which act as another user or as a
 * competing start and report through their exit status or a pipe. Tests that must change users, or
 * that concern the turn between starts of root, are skipped unless run as root.
 */
#include "boost/application/aspects/limit_single_instance_default_behaviour.hpp"
#include "boost/application/single_instance_check.hpp"

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/make_shared.hpp>
#include <boost/uuid/random_generator.hpp>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Runs even when an assertion has ended the test early. What lies under the name may be a file
    // or a folder, so both unlink and rmdir are tried and the one that does not apply simply
    // fails.
    ~LimitSingleInstance() override
    {
        close_planted();
        ::unlink(("/dev/shm/" + name_).c_str());
        ::rmdir(("/dev/shm/" + name_).c_str());
        ::unlink(turn_.c_str());
    }

    static constexpr uid_t NOBODY = 65534;
    // Exit statuses of the child made by fork_lock, read back by lock_result.
    enum { TAKEN = 0, REFUSED = 1, FAILED = 2 };

    // Only builds the lock object; nothing is taken until lock is called on it. Locks made in one
    // test share its identifier and so compete for the same name.
    boost::shared_ptr<app::limit_single_instance_default_behaviour>
    make_lock(const app::limit_single_instance::callback& callback = {})
    {
        return boost::make_shared<app::limit_single_instance_default_behaviour>(id_, callback);
    }
    // Follows links, so a link whose target is gone counts as absent.
    bool object_exists() const
    {
        struct stat info;
        return ::stat(("/dev/shm/" + name_).c_str(), &info) == 0;
    }
    // True means that another instance has the lock and this one was refused; false means that
    // lock now holds it. An error is recorded as a failure, but the test goes on.
    bool lock_taken(app::limit_single_instance& lock)
    {
        boost::system::error_code error;
        const bool another = lock.lock(error);
        EXPECT_FALSE(error);
        return another;
    }
    // An object under the name as a process of another user leaves it (held: while it
    // holds its flock), kept open until close_planted.
    void plant_object(bool held)
    {
        // O_EXCL makes this fail if something is already under the name. A failed ASSERT here
        // leaves only this helper, not the test that called it.
        planted_ = ::shm_open(("/" + name_).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        ASSERT_GE(planted_, 0);
        if (held) {
            ASSERT_EQ(::flock(planted_, LOCK_EX), 0);
        }
    }
    // Closing also gives up a flock held through this descriptor. The reset to -1 lets the
    // destructor call this again after a test has done so.
    void close_planted()
    {
        if (planted_ >= 0)
            ::close(planted_);
        planted_ = -1;
    }
    // Removes the hidden entries of the kind ("moved" folders, "new" private objects)
    // beside the name; how many there were.
    int remove_hidden(const char* kind) const
    {
        // An entry counts once however much it contains, since remove_all returns the number of
        // files and folders it deleted. The entries are gone afterwards, so a second call for the
        // same kind starts from zero.
        int removed = 0;
        const std::string prefix = "." + name_ + "." + kind + "-";
        for (const auto& entry : boost::filesystem::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().rfind(prefix, 0) == 0)
                removed += boost::filesystem::remove_all(entry.path()) > 0 ? 1 : 0;
        return removed;
    }
    // A child process that takes the lock as user (the user's own group alone) and ends
    // with TAKEN, REFUSED or FAILED, after it has given the lock up. It closes its copy of
    // unshared first, so that what this process holds there is not held in the child too.
    pid_t fork_lock(uid_t user, int unshared = -1)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            // A flock belongs to the open file, which fork shares between both processes. With
            // this copy left open, the parent's close would not give the lock up.
            if (unshared >= 0)
                ::close(unshared);
            // The group changes first: once the user is no longer root, the process may not change
            // its group any more.
            if (user != ::geteuid() &&
                (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
                ::_exit(FAILED);
            int result;
            {
                // The inner block ends the lock object before _exit, which runs no destructors.
                // Leaving through _exit also keeps the child from carrying on with the parent's
                // tests.
                const auto lock = make_lock();
                boost::system::error_code error;
                const bool another = lock->lock(error);
                result = error ? FAILED : another ? REFUSED : TAKEN;
            }
            ::_exit(result);
        }
        return child;
    }
    // How the child's lock ended: TAKEN, REFUSED or FAILED.
    static int lock_result(pid_t child)
    {
        // Waits until the child ends and reaps it, so it may be called once per child. A child
        // killed by a signal counts as FAILED.
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : FAILED;
    }
    int lock_as_nobody() { return lock_result(fork_lock(NOBODY)); }

    // The order of these members matters: name_ is built from id_, and turn_ from name_.
    boost::uuids::uuid id_;
    std::string name_;
    // The file whose flock gives starts of root their turn.
    std::string turn_ = "/run/" + name_ + ".start";
    // The descriptor of a planted object, or -1 when none is open.
    int planted_ = -1;
};

} // namespace

TEST_F(LimitSingleInstance, NameIsTheIdentifierInUpperCase)
{
    // Bytes are written in order as two hexadecimal digits each, with dashes after bytes 4, 6, 8
    // and 10.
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
    // The mask keeps the special bits as well as the permissions, so a stray setuid or sticky bit
    // would fail the comparison.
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
        // Asks for removal although this lock never became the owner; the object must survive
        // that, as the check after the block shows.
        refused->release(true);
        EXPECT_FALSE(refused->is_another_instance_running());
    }
    EXPECT_TRUE(object_exists());
    EXPECT_TRUE(lock_taken(*make_lock())) << "still refused while the owner holds it";
}

TEST_F(LimitSingleInstance, TheOwnersEndRemovesTheObject)
{
    // The temporary lock is destroyed at the end of this statement, which stands for the owner's
    // orderly end.
    make_lock()->lock();
    EXPECT_FALSE(object_exists());
    EXPECT_FALSE(lock_taken(*make_lock())) << "a start after an orderly end succeeds";
}

TEST_F(LimitSingleInstance, ReleaseRemovesAtOnceAndOnlyOnce)
{
    // Not const, as the test destroys this owner by hand while the new one is still running.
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

TEST_F(LimitSingleInstance, AnObjectThatNoLiveProcessHoldsIsTakenOver)
{
    // What a killed owner leaves behind: the object, and no lock on it.
    const int left = ::shm_open(("/" + name_).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    ASSERT_GE(left, 0);
    struct stat before;
    // The inode is noted so that the test can tell a takeover of this object from a new one under
    // the same name.
    ASSERT_EQ(::fstat(left, &before), 0);
    ::close(left);

    const auto lock = make_lock();
    EXPECT_FALSE(lock_taken(*lock));
    EXPECT_FALSE(lock->is_another_instance_running());
    struct stat after;
    ASSERT_EQ(::stat(("/dev/shm/" + name_).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same object, taken over";
    EXPECT_TRUE(lock_taken(*make_lock())) << "and held";
    lock->release(true);
    EXPECT_FALSE(object_exists());
}

TEST_F(LimitSingleInstance, AStartAsRootReplacesWhatAnotherUserPutUnderTheName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the object to another user";
    const std::string path = "/dev/shm/" + name_;
    const std::string target = "/dev/shm/" + name_ + ".target";
    // Each row plants one kind of entry as root; the loop then gives it to NOBODY. A failed ASSERT
    // inside a plant function leaves only that function.
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"left behind", [&] { plant_object(false); }},
        {"held: a process of that user holds its flock", [&] { plant_object(true); }},
        {"a FIFO, which would block an open to read",
         [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"a link to a file of root",
         [&] {
             std::ofstream(target) << "root's";
             ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         }},
        {"a folder with an entry",
         [&] {
             ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
             std::ofstream(path + "/entry") << "theirs";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // lchown changes the entry itself. For the link, chown would change the owner of its
        // target instead.
        ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0);

        const auto lock = make_lock();
        boost::system::error_code error;
        EXPECT_FALSE(lock->lock(error));
        EXPECT_FALSE(error) << error.message();
        struct stat info;
        // lstat does not follow links, so a link left in place would fail the S_ISREG check rather
        // than pass through its target.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
        EXPECT_TRUE(lock_taken(*make_lock())) << "and held: a second start of root is refused";
        lock->release(true);
        EXPECT_FALSE(object_exists());
        // The planted descriptor stays open until here, so in the held case the flock is still in
        // force while root's start replaces the object.
        close_planted();
        // Only the link case creates the target. Its content must be unchanged, which shows that
        // the link was replaced without writing through it.
        if (::access(target.c_str(), F_OK) == 0) {
            std::ifstream kept(target);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "root's");
            ::unlink(target.c_str());
        }
        // Only the folder with an entry is expected to leave something: it stays beside the name
        // under a "moved" name, and this call deletes it.
        EXPECT_EQ(remove_hidden("moved"), std::string(c.name) == "a folder with an entry" ? 1 : 0);
        EXPECT_EQ(remove_hidden("new"), 0) << "nothing left under a private name";
    }
}

TEST_F(LimitSingleInstance, AStartAsRootReplacesItsOwnObjectOnlyWhenAnotherUserHoldsItsFlock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hold the flock as another user";
    const std::string path = "/dev/shm/" + name_;
    // The two rounds differ only in who holds the flock. The object belongs to root both times, so
    // its owner alone cannot decide the outcome.
    for (const uid_t holder : {NOBODY, uid_t(0)}) {
        SCOPED_TRACE(holder);
        // What a killed daemon of root leaves: its object, readable by all.
        plant_object(false);
        // Closed before the fork, so that the child's own open is the only one that can hold a
        // flock on the object.
        close_planted();
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        // A process of holder opens it to read and holds its flock until its pipe closes.
        int ready[2], release[2];
        // Two pipes order the processes: the child writes to ready once it holds the flock, then
        // blocks on release until the parent closes its end.
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setresgid(holder, holder, holder) != 0 ||
                ::setresuid(holder, holder, holder) != 0)
                ::_exit(1);
            // Reading is all that mode 0644 grants to another user, and flock needs no write
            // access.
            const int object = ::open(path.c_str(), O_RDONLY);
            if (object < 0 || ::flock(object, LOCK_EX) != 0)
                ::_exit(1);
            char byte = 0;
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char byte;
        // Waits for the child's byte. If the child fails it exits without writing, and as the
        // parent has closed its own write end, read returns 0 and the assertion fails instead of
        // hanging.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);

        const auto lock = make_lock();
        boost::system::error_code error;
        const bool another = lock->lock(error);
        EXPECT_FALSE(error) << error.message();
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        if (holder == 0) {
            EXPECT_TRUE(another) << "a process of root holds it: another daemon of root";
            // An equal inode shows that the object was not replaced while a process of root was
            // holding it.
            EXPECT_EQ(after.st_ino, before.st_ino) << "left as it is";
        } else {
            EXPECT_FALSE(another) << "another user's flock keeps root's daemon out";
            EXPECT_NE(after.st_ino, before.st_ino) << "replaced";
            lock->release(true);
        }
        EXPECT_EQ(remove_hidden("new"), 0) << "nothing left under a private name";
        ::close(release[1]);
        ::close(ready[0]);
        // The release pipe is closed by now, so the child's read has returned and it ends with
        // status 0, unless one of its steps failed.
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ::unlink(path.c_str());
    }
}

TEST_F(LimitSingleInstance, AStartAsRootTakesTheNameFromASquatterThatPutsItBackAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run a process as another user";
    const std::string path = "/dev/shm/" + name_;
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folders" : "files");
        // A process of nobody that puts an entry under the name whenever there is none,
        // until it is killed.
        const pid_t squatter = ::fork();
        if (squatter == 0) {
            if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
                ::_exit(1);
            // Tries without pause. While an entry is there, mkdir fails and so does open with
            // O_EXCL, so a new entry appears only in the moment when the name is free.
            for (;;) {
                if (folder)
                    ::mkdir(path.c_str(), 0755);
                else
                    ::close(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
            }
        }
        struct stat info;
        // Waits up to 5000 steps of 1 ms, about five seconds, for the squatter's first entry, so
        // that the first start already finds the name occupied.
        for (int wait = 0; wait < 5000 && ::lstat(path.c_str(), &info) != 0; ++wait)
            ::usleep(1000);
        // Repeated because the outcome depends on how the two processes interleave; each start has
        // to win the name.
        for (int start = 0; start < 8; ++start) {
            const auto lock = make_lock();
            boost::system::error_code error;
            EXPECT_FALSE(lock->lock(error)) << "start " << start;
            EXPECT_FALSE(error) << error.message();
            // The entry must be a regular file of root: a folder, or a file of the squatter, under
            // the name would mean that the lock is held on something else.
            EXPECT_TRUE(::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                        info.st_uid == 0);
            lock->release(true); // the name is free for the squatter again
        }
        ::kill(squatter, SIGKILL);
        // Reaped before the clean-up, so that the squatter can no longer put an entry back after
        // the name is cleared.
        EXPECT_EQ(::waitpid(squatter, nullptr, 0), squatter);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        EXPECT_EQ(remove_hidden("new") + remove_hidden("moved"), 0) << "nothing left beside it";
    }
}

TEST_F(LimitSingleInstance, StartsAsRootTakeTurns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only starts as root take turns";
    // In the first round the waiting start gets its turn and the lock; in the second the turn is
    // never given up and the start has to stop waiting by itself.
    for (const bool given_up : {true, false}) {
        SCOPED_TRACE(given_up ? "the turn given up meanwhile" : "the turn held throughout");
        // Another start's turn, taken as a start takes it.
        const int turn = ::open(turn_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(turn, 0);
        ASSERT_EQ(::flock(turn, LOCK_EX), 0);
        // The child gets turn so that it can close its copy; otherwise the flock would outlive the
        // parent's close and the start would go on waiting.
        const pid_t child = fork_lock(0, turn);
        ::usleep(300 * 1000);
        // With WNOHANG, 0 means that the child is still running after the 300 ms pause above; its
        // pid would mean that it had ended without waiting.
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the start waits for its turn";
        EXPECT_FALSE(object_exists()) << "and leaves the name alone meanwhile";
        if (given_up) {
            // As a start gives it up: the file removed while its flock is held.
            ::unlink(turn_.c_str());
            ::close(turn);
            EXPECT_EQ(lock_result(child), TAKEN);
        } else {
            // lock_result blocks until the child ends, and the turn file is removed only after
            // that, so the refusal comes while the turn is still held.
            EXPECT_EQ(lock_result(child), REFUSED) << "counts as another instance running";
            EXPECT_FALSE(object_exists());
            ::unlink(turn_.c_str());
            ::close(turn);
        }
        // The child has ended in both rounds, so a file here would be one that it left itself.
        EXPECT_EQ(::access(turn_.c_str(), F_OK), -1) << "no turn file left behind";
    }
}

TEST_F(LimitSingleInstance, AStartAsAnotherUserIsRefusedWhileALiveProcessHoldsTheObject)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start as another user";
    {
        // Held only within this block; its end removes the object and frees the name for the
        // planted one below.
        const auto root_daemon = make_lock();
        ASSERT_FALSE(lock_taken(*root_daemon));
        EXPECT_EQ(lock_as_nobody(), REFUSED) << "root's daemon runs";
    }
    plant_object(true);
    // User 65533 is neither root nor NOBODY, so the start below meets an object that belongs to
    // neither. The flock taken by plant_object stays with the open file through the change of
    // owner.
    ASSERT_EQ(::fchown(planted_, NOBODY - 1, NOBODY - 1), 0);
    EXPECT_EQ(lock_as_nobody(), REFUSED) << "a daemon of a third user runs";
    struct stat info;
    ASSERT_EQ(::stat(("/dev/shm/" + name_).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, NOBODY - 1) << "left as it is";
    // Closing gives up the flock but leaves the object, which no lock object owns, so it is
    // removed by hand before the last start.
    close_planted();
    boost::interprocess::shared_memory_object::remove(name_.c_str());
    EXPECT_EQ(lock_as_nobody(), TAKEN) << "nothing there";
}

TEST_F(LimitSingleInstance, TheLockIsNeverInheritedByAStartedProgram)
{
    const auto lock = make_lock();
    ASSERT_FALSE(lock_taken(*lock));
    int found = 0;
    // Looks through the first 1024 descriptors of this process for those whose link in /proc leads
    // to the object.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is
        // never offered. A descriptor that is not open fails here and is skipped.
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "/dev/shm/" + name_)
            continue;
        ++found;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "closed at exec";
    }
    // Without this count the test would pass even if the loop had found no descriptor to check.
    EXPECT_EQ(found, 1);
}

TEST_F(LimitSingleInstance, AReleaseLeavesAnObjectThatIsNoLongerItsOwnAlone)
{
    const auto lock = make_lock();
    ASSERT_FALSE(lock_taken(*lock));
    // Removed by hand, and a newer instance made its own.
    boost::interprocess::shared_memory_object::remove(name_.c_str());
    // The first lock still holds its flock, but on an object that no longer has a name, so the
    // newer start creates another one and is not refused.
    const auto newer = make_lock();
    ASSERT_FALSE(lock_taken(*newer));
    // The name now leads to a different object than the one this lock holds, and the release must
    // notice that before it removes anything.
    lock->release(true);
    EXPECT_TRUE(object_exists()) << "the newer instance's object stays";
}

TEST_F(LimitSingleInstance, CheckTellsWhetherTheStartMustEnd)
{
    // The rows combine a free or taken name with what the callback says; must_end is the expected
    // answer of check_single_instance.
    struct row {
        const char* name;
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
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Made in each round, but it takes the lock only when the row asks for it, and it gives it
        // up at the end of the round, so the next row starts with a free name.
        const auto blocker = make_lock();
        if (r.taken) {
            ASSERT_FALSE(lock_taken(*blocker));
        }
        int calls = 0;
        // Stays empty when the row has no callback, and a taken lock then ends the start.
        app::limit_single_instance::callback callback;
        if (r.has_callback)
            callback = [&calls, &r] {
                ++calls;
                return r.callback_result;
            };
        app::context cxt;
        // Inserted under the interface type, as the context finds objects by the type named in the
        // insert.
        cxt.insert<app::limit_single_instance>(make_lock(callback));
        boost::system::error_code error;
        EXPECT_EQ(app::check_single_instance(cxt, error), r.must_end);
        EXPECT_FALSE(error);
        // The callback is asked once, and only when the lock is taken: the "free" row has a
        // callback and still expects no call.
        EXPECT_EQ(calls, r.taken && r.has_callback ? 1 : 0);
    }
}

TEST_F(LimitSingleInstance, CheckWithoutALockAspectLetsTheStartGoOn)
{
    // The context stays empty, so there is no lock to ask: the check answers false, which means go
    // on, and reports no error.
    app::context cxt;
    boost::system::error_code error;
    EXPECT_FALSE(app::check_single_instance(cxt, error));
    EXPECT_FALSE(error);
}
