#pragma once

#include <memory>
#include <string>

namespace boost {
namespace interprocess {
class shared_memory_object;
}

namespace application {

// The lock record: the shared-memory object this process created, if any.
// Destroying the record removes an object it still owns, so every orderly end of
// the owner frees the lock; a record that was refused never removes anything.
template <class CharType> class limit_single_instance_impl_ {
public:
    typedef std::basic_string<CharType> string_type;

    limit_single_instance_impl_();
    ~limit_single_instance_impl_();
    limit_single_instance_impl_(const limit_single_instance_impl_ &) = delete;
    limit_single_instance_impl_ &operator=(const limit_single_instance_impl_ &) = delete;

    // Creates the object exclusively under name; false when that fails for any reason.
    bool create(const string_type &name);
    // Removes the object when this record created it and has not removed it yet;
    // clears the flag.
    void release();
    // True after a create found the object present or failed otherwise.
    bool another_instance_running() const { return flag_; }
    const string_type &name() const { return name_; }

private:
    string_type name_;
    std::unique_ptr<boost::interprocess::shared_memory_object> object_;
    bool flag_;
    bool owner_;
};

} // namespace application
} // namespace boost
