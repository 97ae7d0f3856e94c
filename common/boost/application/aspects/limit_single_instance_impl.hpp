#pragma once

#include <memory>
#include <string>

namespace boost {
namespace interprocess {
class shared_memory_object;
}

namespace application {

// The lock record: the shared-memory object of the lock, held with an exclusive flock
// for as long as the record lives. The kernel drops the flock when the last process
// holding the object's descriptor ends, however it ends, so an object left behind by a
// killed owner is taken over by the next start. The descriptor survives the daemon
// mode's forks and is closed at exec, so no started program ever holds the lock.
template <class CharType> class limit_single_instance_impl_ {
public:
    typedef std::basic_string<CharType> string_type;

    limit_single_instance_impl_();
    // Removes the object when this record owns it (an orderly end).
    ~limit_single_instance_impl_();
    limit_single_instance_impl_(const limit_single_instance_impl_&) = delete;
    limit_single_instance_impl_& operator=(const limit_single_instance_impl_&) = delete;

    // Takes the lock under name: creates the object exclusively, or takes over one that no
    // live process holds, replacing it when it belongs to another user; false (the object
    // left as it is) while a live process holds it, and for any other failure.
    bool create(const string_type& name);
    // Removes the object when this record holds it and the name still names it; clears
    // the flag.
    void release();
    // True after a create found the lock held or failed otherwise.
    bool another_instance_running() const { return flag_; }
    const string_type& name() const { return name_; }

private:
    // Creates the object anew; false when it exists or cannot be made.
    bool create_new();
    // Opens the existing object; replaces it when it belongs to another user and no live
    // process holds it.
    bool open_existing();
    // Holds the flock of the object opened last; false while another process holds it.
    bool hold_lock();
    // Whether name_ still names the object this record holds.
    bool names_held_object() const;

    string_type name_;
    std::unique_ptr<boost::interprocess::shared_memory_object> object_;
    bool flag_;
    bool owner_;
};

} // namespace application
} // namespace boost
