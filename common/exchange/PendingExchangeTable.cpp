/*
 * Keeps the pending requests oldest first and counts those of the management port beside them in
 * management_. The count must match the entries, so an entry leaves only through erase or clear.
 */
#include "exchange/PendingExchangeTable.hpp"

namespace orvantis {

PendingExchangeTable::PendingExchangeTable() : entries_(LIMIT) {}

bool PendingExchangeTable::add(std::uint32_t exchangeid, const PendingExchange& pending,
                               boost::optional<PendingExchange>& left)
{
    left.reset();
    const bool of_port = pending.origin == RequestOrigin::management;
    // These refusals come before any room is made, so they remove nothing: a 65th request of the
    // port fails even in a half-empty table.
    if (entries_.contains(exchangeid) || (of_port && management_ >= MANAGEMENT_LIMIT))
        return false;
    if (full()) {
        const boost::optional<std::uint32_t> leaving = room_for(pending.origin);
        if (!leaving)
            return false;
        left = entries_.find(*leaving);
        erase(*leaving);
    }
    entries_.put(exchangeid, pending);
    if (of_port)
        ++management_;
    return true;
}

boost::optional<std::uint32_t> PendingExchangeTable::room_for(RequestOrigin origin) const
{
    // With 200 entries, the port's oldest leaves even if some of the daemon's own are older.
    for (const auto& entry : entries_)
        if (entry.second.origin == RequestOrigin::management)
            return entry.first;
    if (origin == RequestOrigin::own && !entries_.empty())
        return entries_.begin()->first;
    return boost::none;
}

PendingExchange PendingExchangeTable::find(std::uint32_t exchangeid) const
{
    return entries_.find(exchangeid);
}

bool PendingExchangeTable::erase(std::uint32_t exchangeid)
{
    // The origin is read from a copy, as it is gone once the entry is erased.
    const PendingExchange found = entries_.find(exchangeid);
    if (!entries_.erase(exchangeid))
        return false;
    if (found.origin == RequestOrigin::management)
        --management_;
    return true;
}

void PendingExchangeTable::clear()
{
    entries_.clear();
    management_ = 0;
}

} // namespace orvantis
