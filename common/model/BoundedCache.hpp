#pragma once

#include <boost/optional.hpp>

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <stdexcept>
#include <utility>

namespace orvantis {

// An insertion-ordered cache of values by key with a size limit: a new key beyond
// the limit evicts the oldest entry; putting an existing key replaces it and makes
// it the newest.
template <class K, class V> class BoundedCache {
public:
    typedef std::pair<K, V> entry_type;
    typedef typename std::list<entry_type>::const_iterator const_iterator;

    explicit BoundedCache(std::size_t limit) : limit_(limit) {}
    ~BoundedCache() { clear(); }
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    // Inserts or replaces; returns the value that left the cache (replaced or
    // evicted), if any, so that an owner can finish what it stood for.
    boost::optional<V> put(const K& key, const V& value)
    {
        boost::optional<V> left;
        entries_.push_back(entry_type(key, value));
        typename index_type::iterator found = index_.find(key);
        if (found != index_.end()) {
            left = found->second->second;
            entries_.erase(found->second);
            found->second = std::prev(entries_.end());
        } else {
            index_.insert(typename index_type::value_type(key, std::prev(entries_.end())));
        }
        if (index_.size() > limit_) {
            left = entries_.front().second;
            index_.erase(entries_.front().first);
            entries_.pop_front();
        }
        return left;
    }

    // The value under key; throws std::range_error when there is none.
    const V& get(const K& key) const
    {
        typename index_type::const_iterator found = index_.find(key);
        if (found == index_.end())
            throw std::range_error("There is no such key in cache");
        return found->second->second;
    }

    // The value under key, or an empty value.
    V find(const K& key) const
    {
        typename index_type::const_iterator found = index_.find(key);
        return found == index_.end() ? V() : found->second->second;
    }

    // The value at a position in insertion order, or an empty value past the end.
    V value_at(std::size_t position) const
    {
        if (position >= entries_.size())
            return V();
        return std::next(entries_.begin(), static_cast<std::ptrdiff_t>(position))->second;
    }

    // Removes the entry under key; false when there is none.
    bool erase(const K& key)
    {
        typename index_type::iterator found = index_.find(key);
        if (found == index_.end())
            return false;
        entries_.erase(found->second);
        index_.erase(found);
        return true;
    }

    bool contains(const K& key) const { return index_.count(key) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t limit() const { return limit_; }
    // Oldest first.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    void clear()
    {
        index_.clear();
        entries_.clear();
    }

private:
    typedef std::map<K, typename std::list<entry_type>::iterator> index_type;

    std::list<entry_type> entries_;
    index_type index_;
    std::size_t limit_;
};

} // namespace orvantis
