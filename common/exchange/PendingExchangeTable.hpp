#pragma once

#include "exchange/PendingExchange.hpp"
#include "model/BoundedCache.hpp"

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>

namespace orvantis {

// The requests awaiting replies by exchangeid, oldest first: at most LIMIT of them, of
// which at most MANAGEMENT_LIMIT serve the management port. A full table makes room by
// letting the oldest request of the port go; a request of the daemon's own leaves only
// for another of the daemon's own, when the port holds none.
class PendingExchangeTable {
public:
    typedef BoundedCache<std::uint32_t, PendingExchange>::const_iterator const_iterator;
    static constexpr std::size_t LIMIT = 200;
    static constexpr std::size_t MANAGEMENT_LIMIT = 64;

    PendingExchangeTable();
    PendingExchangeTable(const PendingExchangeTable&) = delete;
    PendingExchangeTable& operator=(const PendingExchangeTable&) = delete;

    // Stores pending under exchangeid. When the table is full, the entry that makes room
    // leaves first and is handed back in left. False, with nothing stored and nothing
    // removed, for an exchangeid that is pending already, and for a request of the port
    // beyond its share or one that finds the table full of the daemon's own.
    bool add(std::uint32_t exchangeid, const PendingExchange& pending,
             boost::optional<PendingExchange>& left);
    // The entry under exchangeid, or an empty one (no completion).
    PendingExchange find(std::uint32_t exchangeid) const;
    // Removes the entry under exchangeid; false when there is none.
    bool erase(std::uint32_t exchangeid);
    bool contains(std::uint32_t exchangeid) const { return entries_.contains(exchangeid); }
    void clear();

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    bool full() const { return entries_.size() >= LIMIT; }
    // The entries that serve the management port.
    std::size_t management_count() const { return management_; }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    // The exchangeid of the entry that leaves to make room for a request of origin;
    // none when it may not displace any.
    boost::optional<std::uint32_t> room_for(RequestOrigin origin) const;

    BoundedCache<std::uint32_t, PendingExchange> entries_;
    std::size_t management_ = 0;
};

} // namespace orvantis
