/*
 * Keeps an INI file as a property tree and answers typed lookups from it, falling back to the
 * caller's default. The string and number getters go through get_value(), which hands a value that
 * does not convert to the warning chain: warn_not_a_number() words it, and warn_not_taken() drops
 * repeats and holds or writes the rest. Setters change the tree and drop the key's cached JSON;
 * the disk is touched only by save(). The free functions at the end build on the public interface.
 */
#include "config/FileConfigure.hpp"

#include "log/Logger.hpp"
#include "util/FileUtil.hpp"
#include "util/PathUtil.hpp"
#include "json/JsonUtil.hpp"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <cctype>
#include <sstream>
#include <type_traits>

namespace orvantis {

namespace {

std::string choose_file(const std::string& name)
{
    if (name[0] == '/')
        return name;
    const std::string beside = get_full_path(name);
    boost::system::error_code error;
    if (boost::filesystem::exists(beside, error))
        return beside;
    // Returned without a test: the name is then relative to the working directory, and the
    // constructor checks whether it exists.
    return name;
}

// Whether text, blanks around it aside, is a sign and digits: a number, if too big.
bool is_digits(const std::string& text)
{
    std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at != std::string::npos && (text[at] == '-' || text[at] == '+'))
        ++at;
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    // For " -12 " at is 2, past the sign, and end is 3. A lone "-" gives at 1 and end 0, so a sign
    // without digits is refused here, as is blank text.
    if (at == std::string::npos || end == std::string::npos || at > end)
        return false;
    for (; at <= end; ++at)
        if (!std::isdigit(static_cast<unsigned char>(text[at])))
            return false;
    return true;
}

} // namespace

FileConfigure::FileConfigure(const std::string& file_name, Warnings warnings)
    : tree_(new boost::property_tree::ptree), warnings_(warnings)
{
    if (file_name.empty()) {
        log_info("FileConfigure used with NO filename.");
        return;
    }
    // Set before the existence test, so a later save() without a name creates the missing file
    // under this path.
    file_name_ = choose_file(file_name);
    boost::system::error_code error;
    if (!boost::filesystem::exists(file_name_, error)) {
        log_warning("FileConfigure 's filename not exist:", file_name);
        return;
    }
    try {
        boost::property_tree::read_ini(file_name_, *tree_);
        log_info("Using configure file :", boost::filesystem::absolute(file_name_));
    } catch (const boost::property_tree::ini_parser_error& e) {
        tree_->clear();
        log_error("Parse ini error:", e.message(), ",filename:", file_name);
        // Once for the file: the log's own reading of it holds no such line.
        if (warnings_ == Warnings::logged)
            log_warning("The configure file was not read,every key takes its default:",
                        file_name);
    }
}

FileConfigure::~FileConfigure() = default;

template <class T> T FileConfigure::get_value(const std::string& key, const T& default_value) const
{
    // An empty result has two causes, an absent key or text that T cannot hold; both take the
    // default, but only the second is worth a warning.
    const boost::optional<T> value = tree_->get_optional<T>(key);
    if (!value) {
        log_info("Configure Not have key:", key);
        if constexpr (!std::is_same<T, std::string>::value) {
            // Reading the same key as text tells the causes apart: "12x" asked for as an int
            // yields text here, an absent key yields none. For strings the branch is compiled out,
            // since their text needs no conversion.
            const boost::optional<std::string> text = tree_->get_optional<std::string>(key);
            if (text && warnings_ != Warnings::none)
                warn_not_a_number(key, *text, default_value);
        }
        return default_value;
    }
    return *value;
}

template <class T>
void FileConfigure::warn_not_a_number(const std::string& key, const std::string& text,
                                      const T& default_value) const
{
    std::ostringstream default_text;
    default_text << default_value;
    // For an int, "99999999999" is all digits and so out of range, while "12x" is not a whole
    // number.
    warn_not_taken(key, is_digits(text) ? "Number out of range" : "Not a whole number",
                   default_text.str(), text);
}

void FileConfigure::warn_not_taken(const std::string& key, const std::string& why,
                                   const std::string& default_text,
                                   const std::string& value) const
{
    // The mode is tested first, so a silent configuration records no key. insert() reports false
    // for a key seen before, so a key is warned about once, even when a later call brings another
    // reason. Held warnings count as given, and writing them out does not make their keys eligible
    // again.
    if (warnings_ == Warnings::none || !warned_.insert(key).second)
        return;
    const Warning warning{why, default_text, key, value};
    if (warnings_ == Warnings::held)
        pending_.push_back(warning);
    else
        write_warning(warning);
}

void FileConfigure::write_warnings() const
{
    // Only the held mode switches; a silent configuration stays silent.
    if (warnings_ == Warnings::held)
        warnings_ = Warnings::logged;
    std::vector<Warning> pending;
    // The swap leaves pending_ empty, so a second call does not repeat these warnings.
    pending.swap(pending_);
    for (const Warning& warning : pending)
        write_warning(warning);
}

void FileConfigure::write_warning(const Warning& warning)
{
    log_warning(warning.why, ",take the default ", warning.default_text,
                " for key:", warning.key, ",value:", warning.value);
}

template <class T> void FileConfigure::set_value(const std::string& key, const T& value)
{
    tree_->put(key, value);
    // The cached JSON was parsed from the old text; left in place, get_json() would go on
    // returning it.
    json_cache_.erase(key);
}

std::string FileConfigure::get_string(const std::string& key,
                                      const std::string& default_value) const
{
    return get_value<std::string>(key, default_value);
}

int FileConfigure::get_int(const std::string& key, int default_value) const
{
    return get_value<int>(key, default_value);
}

unsigned FileConfigure::get_uint(const std::string& key, unsigned default_value) const
{
    return get_value<unsigned>(key, default_value);
}

std::string FileConfigure::get_trimmed_string(const std::string& key,
                                              const std::string& default_value) const
{
    std::string value = get_string(key, default_value);
    // A value equal to the default is returned as it stands, even with a "#" or outer blanks in
    // it.
    if (value == default_value)
        return value;
    // "eth0 # lan" is cut at 5 to "eth0 " and then trimmed to "eth0". Without a "#", find() gives
    // npos, which erase() would reject with an exception; min() turns it into the size, where
    // nothing is erased.
    value.erase(std::min(value.find('#'), value.size()));
    boost::algorithm::trim_if(value, boost::algorithm::is_any_of(" \t\r\n"));
    return value;
}

boost::shared_ptr<Json::Value> FileConfigure::get_json(const std::string& key, bool keep)
{
    const auto cached = json_cache_.find(key);
    // A hit is returned whatever keep says, and its holders share one object, so a change made
    // through one pointer shows through the others.
    if (cached != json_cache_.end())
        return cached->second;
    const boost::shared_ptr<Json::Value> value = parse_json(get_string(key, ""));
    // A failed parse is not kept, so the next call reads and parses the text again.
    if (value && keep)
        json_cache_[key] = value;
    return value;
}

std::size_t FileConfigure::get_section_keys(const std::string& section, const std::string& prefix,
                                            std::vector<std::string>& keys) const
{
    // find() looks at direct children only, so section is a plain name, not a dotted path.
    const auto found = tree_->find(section);
    if (found == tree_->not_found()) {
        log_info("Not child node for sec name:", section);
        return 0;
    }
    for (const auto& entry : found->second)
        if (entry.first.compare(0, prefix.size(), prefix) == 0)
            keys.push_back(entry.first);
    // Entries the caller already had are counted too: two before and three found give 5.
    return keys.size();
}

void FileConfigure::set_string(const std::string& key, const std::string& value)
{
    set_value(key, value);
}

void FileConfigure::set_int(const std::string& key, int value) { set_value(key, value); }

void FileConfigure::set_uint(const std::string& key, unsigned value) { set_value(key, value); }

bool FileConfigure::save(const std::string& file_name)
{
    const std::string target = file_name.empty() ? file_name_ : file_name;
    if (target.empty()) {
        log_error("Can not save configure into ini file,due to no Filename set.");
        return false;
    }
    std::ostringstream text;
    try {
        // Rendered in memory first, so a tree that INI cannot express fails before the target file
        // is touched.
        boost::property_tree::write_ini(text, *tree_);
    } catch (const boost::property_tree::ini_parser_error& e) {
        log_error("Save ini file failed:", e.message(), ",filename:", target);
        return false;
    }
    std::string error;
    if (!replace_file_content(target, text.str(), error)) {
        log_error("Save ini file failed:", error, ",filename:", target);
        return false;
    }
    return true;
}

bool FileConfigure::load_text(const std::string& text, const std::string& source)
{
    // Parsed into a tree of its own and swapped in only after success, which is what keeps the
    // current values on a parse error.
    boost::property_tree::ptree tree;
    std::istringstream input(text);
    try {
        boost::property_tree::read_ini(input, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        if (source.empty())
            log_error("Parse ini error:", e.message(), ",text:", text);
        else
            log_error("Parse ini error:", e.message(), ",filename:", source);
        return false;
    }
    tree_->swap(tree);
    // Cached JSON belongs to the replaced tree, so none of it may survive the swap.
    json_cache_.clear();
    return true;
}

std::size_t get_list(const FileConfigure& config, const std::string& key,
                     std::vector<std::string>& list, const std::string& separators)
{
    const std::string text = config.get_string(key, "");
    if (text.empty())
        return 0;
    std::vector<std::string> pieces;
    // Each character of separators splits by itself, and neighbours are not merged: "a,,b" at ","
    // gives "a", "" and "b".
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators));
    list.insert(list.end(), pieces.begin(), pieces.end());
    return list.size();
}

bool has_key(const FileConfigure& config, const std::string& key)
{
    // A section counts as well, so "System" alone is found when the file has that section.
    return static_cast<bool>(config.tree().get_child_optional(key));
}

bool has_int(const FileConfigure& config, const std::string& key)
{
    // Asks the tree directly, so a missing or unusable value is neither logged nor warned about,
    // as it would be through get_int().
    return static_cast<bool>(config.tree().get_optional<int>(key));
}

bool load_from_text(FileConfigure& config, const std::string& text)
{
    return config.load_text(text);
}

bool file_exists_near_executable(const std::string& file_name)
{
    boost::system::error_code error;
    return boost::filesystem::exists(get_full_path(file_name), error);
}

namespace {

int read_int(const FileConfigure* config, const char* key, int default_value)
{
    return config ? config->get_int(key, default_value) : default_value;
}

} // namespace

int update_port(const FileConfigure* config)
{
    const int default_port = 9139;
    // Text that is no number has already become 9139 here, with its own warning from get_int().
    const int port = read_int(config, KEY_UPDATE_PORT, default_port);
    // Cut to 16 bits, a number beyond the range would name another port.
    if (port >= 0 && port <= 65535)
        return port;
    // A null config cannot get here, because read_int() then returned the default, which is in
    // range. As an example of the cut, 70000 would have become port 4464.
    config->warn_not_taken(KEY_UPDATE_PORT, "Port out of range 0 to 65535",
                           std::to_string(default_port), std::to_string(port));
    return default_port;
}

// This getter and those below pass on whatever whole number the file holds, negative ones
// included; only the port is held to a range.
int update_ginterval(const FileConfigure* config)
{
    return read_int(config, KEY_UPDATE_GINTERVAL, 300);
}

int update_interval(const FileConfigure* config)
{
    return read_int(config, KEY_UPDATE_INTERVAL, 18000);
}

int update_guard(const FileConfigure* config) { return read_int(config, KEY_UPDATE_GUARD, 3); }

int socket_buffer_size(const FileConfigure* config)
{
    return read_int(config, KEY_SYSTEM_SOCKET_BUFFER_SIZE, 65536);
}

} // namespace orvantis
