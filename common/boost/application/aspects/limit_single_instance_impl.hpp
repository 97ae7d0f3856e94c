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
// without following a link and without opening what could block (a FIFO): a start as root
// removes whatever another user put under the name, whoever holds its flock, and creates
// its own object exclusively, again when the name was taken once more meanwhile.
template <class CharType> class limit_single_instance_impl_ {
public:
    typedef std::basic_string<CharType> string_type;

    limit_single_instance_impl_();
    // Removes the object when this record owns it (an orderly end).
    ~limit_single_instance_impl_();
    limit_single_instance_impl_(const limit_single_instance_impl_&) = delete;
    limit_single_instance_impl_& operator=(const limit_single_instance_impl_&) = delete;

    // Takes the lock under name; false while another instance holds it. A start as root
    // replaces an entry that root does not own, whoever holds its flock; any other start
    // takes over an object that no live process holds (replacing one of another user) and
    // is refused while a live process holds it. Any other failure counts as another instance
    // running, except one: when a start as root still finds an entry of another user under
    // the name after every attempt to replace it, error is set (the start must end).
    bool create(const string_type& name, boost::system::error_code& error);
    // Removes the object when this record holds it and the name still names it; clears
    // the flag.
    void release();
    // True after a create found the lock held or failed otherwise.
    bool another_instance_running() const { return flag_; }
    const string_type& name() const { return name_; }

private:
    // The rule of a start as any user but root, in the open folder of the objects.
    bool take(int folder);
    // The rule of a start as root.
    bool take_as_root(int folder, boost::system::error_code& error);
    // Creates the object anew and holds its flock; false (errno set) when the name is
    // taken, or the flock is (another start of the same user opened it meanwhile).
    bool create_new(int folder);
    // Opens the regular file under the name, never through a link nor blocking; false when
    // there is none. Its status in info.
    bool open_existing(int folder, struct stat& info);
    // Removes the entry under the name whose status is info (an empty folder too; a folder
    // with entries is moved aside under a new name); false (errno set) when it stays.
    bool remove_entry(int folder, const struct stat& info);
    // Holds the flock of the object opened last; false while another process holds it.
    bool hold_lock();
    // Whether the name in folder still names the object this record holds.
    bool names_held_object(int folder) const;

    string_type name_;
    orvantis::FileDescriptor object_;
    bool flag_;
    bool owner_;
};

} // namespace application
} // namespace boost
