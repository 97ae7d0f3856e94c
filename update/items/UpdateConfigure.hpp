#pragma once

#include "config/FileConfigure.hpp"
#include "log/LogLimiter.hpp"
#include "model/AutoUpdateItem.hpp"
#include "model/BoundedCache.hpp"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace orvantis {
namespace update {

typedef boost::shared_ptr<AutoUpdateItem> AutoUpdateItemPtr;

// The daemon's configuration ("config.ini", whose values present but not taken are warned
// about) and its update items, the registered programs, kept in the items file: at most
// 20, oldest first, merged by "host".
class UpdateConfigure : public FileConfigure {
public:
    // The most items kept; a further one drops the oldest.
    static constexpr std::size_t ITEM_LIMIT = 20;
    typedef BoundedCache<int, AutoUpdateItemPtr> ItemCache;

    explicit UpdateConfigure(const std::string& file_name);

    // Replaces the items by the content of the items file; false when it gave none. An
    // items file that cannot be read as JSON is kept as "<file>.bad" (logged), and the
    // temporary files of saves that did not end are removed.
    bool load_items();
    // Writes the items to the items file, whole or not at all; false (logged) on failure.
    bool save_items();
    // The write of the items as they are now, to be made later and on any thread: it
    // touches nothing of this object, and gives why it failed, or nothing.
    std::function<std::string()> items_write() const;
    // Merges item into the listed item with the same host, or adds it with the smallest
    // free id; returns the item now listed. The item dropped at the limit is named in a
    // WARNING and goes to dropped.
    AutoUpdateItemPtr add_item(const AutoUpdateItemPtr& item,
                               AutoUpdateItemPtr* dropped = nullptr);
    // False when no item has the id.
    bool remove_item(int id);
    AutoUpdateItemPtr find_item(int id) const { return items_.find(id); }
    // The first item, oldest first, whose host equals host byte for byte.
    AutoUpdateItemPtr find_item_by_host(const std::string& host) const;
    // The first item, oldest first, with that sid.
    AutoUpdateItemPtr find_item_by_sid(int sid) const;
    // Inserts every id.
    void collect_ids(std::set<int>& ids) const;
    // The smallest id of 1 or more that no item holds.
    int next_free_id() const;
    const ItemCache& items() const { return items_; }
    // The lines of the items dropped at the limit are charged to the budget of senders from
    // now on: registrations come in any number.
    void share_log_budgets(const std::shared_ptr<LogBudget>& senders,
                           const std::shared_ptr<LogBudget>& listed)
    {
        dropped_log_.share_budgets(senders, listed);
    }
    // The items file: System.items (default "items.json"), a relative name beside the executable.
    std::string items_path() const;

private:
    std::string items_name() const;
    // Renames an items file that exists but gave no JSON to "<file>.bad".
    void keep_unreadable_file();

    ItemCache items_;
    // The items dropped at the limit.
    LogLimiter dropped_log_;
};

} // namespace update
} // namespace orvantis
