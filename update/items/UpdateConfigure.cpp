#include "items/UpdateConfigure.hpp"

#include "json/JsonUtil.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "util/FileDescriptor.hpp"
#include "util/FileUtil.hpp"
#include "util/PathUtil.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace orvantis {
namespace update {

namespace {

// Whether the file at path holds exactly text. Plain reads: it runs on the items file's
// writer thread, and takes no lock that a child forked meanwhile could find held.
bool holds_text(const std::string& path, const std::string& text)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return false;
    std::string held(text.size() + 1, '\0');
    std::size_t got = 0;
    while (got < held.size()) {
        const ssize_t part = ::read(file.get(), &held[got], held.size() - got);
        if (part < 0 && errno == EINTR)
            continue;
        if (part <= 0)
            break;
        got += static_cast<std::size_t>(part);
    }
    return got == text.size() && held.compare(0, text.size(), text) == 0;
}

} // namespace

UpdateConfigure::UpdateConfigure(const std::string& file_name)
    : FileConfigure(file_name, Warnings::logged), items_(ITEM_LIMIT)
{
}

std::string UpdateConfigure::items_name() const
{
    return get_string("System.items", "items.json");
}

std::string UpdateConfigure::items_path() const { return get_full_path(items_name()); }

bool UpdateConfigure::load_items()
{
    items_.clear();
    const std::string name = items_name();
    remove_stale_temporaries(items_path());
    const boost::shared_ptr<Json::Value> document = load_json_file(name);
    if (!document)
        keep_unreadable_file();
    if (!document || document->isNull() || ((document->isArray() || document->isObject()) &&
                                            document->empty())) {
        log_error("Can not load update items config from :", name);
        return false;
    }
    if (!document->isArray())
        return false;
    for (const Json::Value& element : *document) {
        AutoUpdateItemPtr item = boost::make_shared<AutoUpdateItem>();
        if (AutoUpdateItem::from_json(element, *item))
            add_item(item);
        else if (should_log(LOG_ERROR))
            get_logger()->log(LOG_ERROR, "convert item for text:", json_to_string(element));
    }
    dropped_log_.flush();
    return !items_.empty();
}

void UpdateConfigure::keep_unreadable_file()
{
    const std::string path = items_path();
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(path, error))
        return; // nothing there (or a folder): nothing to keep
    // The next save would overwrite what may still be recovered by hand.
    const std::string kept = path + ".bad";
    boost::filesystem::rename(path, kept, error);
    if (error)
        log_error("Keep unreadable items file failed:", path, ",info:", error.message());
    else
        log_error("Unreadable items file kept as:", kept);
}

bool UpdateConfigure::save_items()
{
    const std::string error = items_write()();
    if (!error.empty())
        log_error("Save update items failed:", error);
    return error.empty();
}

std::function<std::string()> UpdateConfigure::items_write() const
{
    Json::Value list;
    for (const ItemCache::entry_type& entry : items_)
        list.append(entry.second->to_json());
    const std::string path = items_path();
    const std::string text = json_to_string(list);
    return [path, text] {
        // A program that registers again as it was (after every reboot, each of them)
        // changes nothing: the file and the disk are spared the rewrite.
        if (holds_text(path, text))
            return std::string();
        std::string error;
        if (!replace_file_content(path, text, error))
            return error + ",filename:" + path;
        return std::string();
    };
}

AutoUpdateItemPtr UpdateConfigure::add_item(const AutoUpdateItemPtr& item,
                                            AutoUpdateItemPtr* dropped)
{
    AutoUpdateItemPtr listed = find_item_by_host(item->host);
    if (listed) {
        listed->copy_fields_from(*item);
        return listed;
    }
    item->id = next_free_id();
    const boost::optional<AutoUpdateItemPtr> left = items_.put(item->id, item);
    if (!left)
        return item;
    // The dropped program is no longer probed, started or kept current: say which (a few a
    // second: registrations come in any number).
    static_assert(ITEM_LIMIT == 20, "the line names the limit");
    const char* const line = "More than 20 items,dropped the oldest:";
    dropped_log_.log_about(LOG_WARNING, line, (*left)->host, std::string(),
                           outside((*left)->host));
    if (dropped)
        *dropped = *left;
    return item;
}

bool UpdateConfigure::remove_item(int id) { return items_.erase(id); }

AutoUpdateItemPtr UpdateConfigure::find_item_by_host(const std::string& host) const
{
    for (const ItemCache::entry_type& entry : items_)
        if (entry.second->host == host)
            return entry.second;
    return AutoUpdateItemPtr();
}

AutoUpdateItemPtr UpdateConfigure::find_item_by_sid(int sid) const
{
    for (const ItemCache::entry_type& entry : items_)
        if (entry.second->sid == sid)
            return entry.second;
    return AutoUpdateItemPtr();
}

void UpdateConfigure::collect_ids(std::set<int>& ids) const
{
    for (const ItemCache::entry_type& entry : items_)
        ids.insert(entry.first);
}

int UpdateConfigure::next_free_id() const
{
    int id = 1;
    while (items_.contains(id))
        ++id;
    return id;
}

} // namespace update
} // namespace orvantis
