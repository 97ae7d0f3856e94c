#pragma once

#include "util/FileDescriptor.hpp"

#include <boost/system/error_code.hpp>

#include <string>

struct stat;

namespace boost {
namespace application {

// The lock record: the shared-memory object of the lock (a file in /dev/shm), held with an
// exclusive flock for as long as the record lives. The kernel drops the flock when the last
// process holding the object's descriptor ends, however it ends, so an object left behind
// by a killed owner is taken over by the next start. The descriptor survives the daemon
// mode's forks and is closed at exec, so no started program ever holds the lock.
//
// /dev/shm is writable by every user (with the sticky bit), so every step there is taken
// without following a link and without opening what could block (a FIFO). A start as root
// makes its object under a private name of its own and swaps it in one step with whatever
// another user put under the name, so that the name is never free for them to take again;
// what came out is removed. The starts of root take turns (lock_start_turn), so that no
// two of them swap at once.
template <class CharType> class limit_single_instance_impl_ {
public:
    typedef std::basic_string<CharType> string_type;

    limit_single_instance_impl_();
    // Removes the object when this record owns it (an orderly end).
    ~limit_single_instance_impl_();
    limit_single_instance_impl_(const limit_single_instance_impl_&) = delete;
    limit_single_instance_impl_& operator=(const limit_single_instance_impl_&) = delete;

    // Takes the lock under name; false while another instance holds it. A start as root
    // is refused only while a process of root holds the flock of root's object under the
    // name (or another start of root kept its turn for the whole wait), and replaces
    // anything else; any other start takes over an object that no live process holds
    // (replacing one of another user) and is refused while a live process holds it. Any
    // other failure counts as another instance running, except one: when a start as root
    // found the name changed under it at every one of its attempts, error is set (the
    // start must end).
    bool create(const string_type& name, boost::system::error_code& error);
    // Removes the object when this record holds it and the name still names it; clears
    // the flag.
    void release();
    // True after a create found the lock held or failed otherwise.
    bool another_instance_running() const { return flag_; }
    const string_type& name() const { return name_; }

private:
    // What one look at the name by a start as root ends in: the lock taken, another
    // instance running, the name changed meanwhile (looked at again), what is there to be
    // replaced, or a failure.
    enum class step { taken, running, again, replace, failed };

    // The rule of a start as any user but root, in the open folder of the objects.
    bool take(int folder);
    // The rule of a start as root.
    bool take_as_root(int folder, boost::system::error_code& error);
    // One look at the name, and the step it calls for.
    step look_as_root(int folder);
    // Root's own object under the name, whose status is info: taken over when no process
    // holds its flock, running when a process of root does, replaced when only processes
    // of other users hold it.
    step look_at_roots_object(int folder, const struct stat& info);
    // Puts the private object under the name: with flags RENAME_NOREPLACE into a free
    // name, with RENAME_EXCHANGE in place of what is there, which comes out under the
    // private name and is settled.
    step move_in(int folder, unsigned int flags);
    // What came out of the name: root's object that a process of root holds goes back
    // (a start that took no turn won); anything else is removed.
    step settle_swapped(int folder);
    // Swaps the private name with the name once more, which gives the private object
    // back unless the name changed in between; what else comes back is never removed.
    step swap_back(int folder);
    // Creates the private object under a new hidden name unless there is one, holds its
    // flock, then lets all read it; false when that fails.
    bool make_candidate(int folder);
    // Removes the private name when it names the object held; forgets it in any case.
    void remove_candidate(int folder);
    // Creates the object anew and holds its flock; false (errno set) when the name is
    // taken, or the flock is (another start of the same user opened it meanwhile).
    bool create_new(int folder);
    // Opens the regular file under the name, never through a link nor blocking; false when
    // there is none. Its status in info.
    bool open_existing(int folder, struct stat& info);
    // Holds the flock of the object opened last; false while another process holds it.
    bool hold_lock();
    // Whether entry in folder names the object this record holds.
    bool names_held_object(int folder, const string_type& entry) const;

    string_type name_;
    // The private name of the object made by a start as root; empty when there is none.
    string_type candidate_;
    orvantis::FileDescriptor object_;
    bool flag_;
    bool owner_;
};

} // namespace application
} // namespace boost
