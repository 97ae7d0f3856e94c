#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/strict_lock.hpp>
#include <boost/type_index.hpp>
#include <boost/unordered_map.hpp>

namespace boost {
namespace application {

// The registry of aspects shared by main, the run modes, the signal manager and the
// application: at most one object per aspect type, looked up by that type.
// Lockable: callers that look up several aspects in one go hold a
// boost::strict_lock<context> and pass it to check_lock.
class context {
public:
    typedef boost::strict_lock<context> lock_type;

    context();
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    // The aspect held under type T, or an empty pointer.
    template <class T> boost::shared_ptr<T> find()
    {
        lock_type guard(*this);
        const map_type::const_iterator it = aspects_.find(key<T>());
        if (it == aspects_.end())
            return boost::shared_ptr<T>();
        return boost::static_pointer_cast<T>(it->second);
    }

    // Stores aspect under type T unless one is present; returns the present one
    // (changing nothing) or an empty pointer when aspect was stored.
    template <class T> boost::shared_ptr<T> insert(const boost::shared_ptr<T> &aspect)
    {
        lock_type guard(*this);
        const boost::shared_ptr<T> present = find<T>();
        if (!present)
            aspects_[key<T>()] = aspect;
        return present;
    }

    // Throws std::logic_error unless guard holds this context.
    void check_lock(const lock_type &guard) const;

    // The Lockable interface over the recursive mutex.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    typedef boost::typeindex::type_index key_type;
    typedef boost::unordered_map<key_type, boost::shared_ptr<void>, boost::hash<key_type>> map_type;

    template <class T> static key_type key() { return boost::typeindex::type_id<T>(); }

    boost::recursive_mutex mutex_;
    map_type aspects_;
};

} // namespace application
} // namespace boost
