#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include <json/value.h>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvantis {

// Key names shared by the family ("Section.key").
constexpr const char* KEY_SYSTEM_LOGGER = "System.logger";
constexpr const char* KEY_SYSTEM_LOGLEVEL = "System.loglevel";
constexpr const char* KEY_SYSTEM_LOGPATH = "System.logpath";
constexpr const char* KEY_SYSTEM_KEEPLOGS = "System.keeplogs";
constexpr const char* KEY_SYSTEM_VERSION = "System.version";
constexpr const char* KEY_SYSTEM_PLATEFORM = "System.plateform";
constexpr const char* KEY_SYSTEM_MAXP2PCHANNELS = "System.maxp2pchannels";
constexpr const char* KEY_SYSTEM_SOCKET_BUFFER_SIZE = "System.socketBufferSize";
constexpr const char* KEY_STATISTIC_TRAFFIC = "Statistic.traffic";
constexpr const char* KEY_STATISTIC_LIMIT = "Statistic.limit";
constexpr const char* KEY_PEER_PORT = "Peer.port";
constexpr const char* KEY_PEER_STUNS = "Peer.stuns";
constexpr const char* KEY_UPDATE_PORT = "Update.port";
constexpr const char* KEY_UPDATE_GUARD = "Update.guard";
constexpr const char* KEY_UPDATE_INTERVAL = "Update.interval";
constexpr const char* KEY_UPDATE_GINTERVAL = "Update.ginterval";

// An INI configuration file read into a property tree; keys are "Section.key".
class FileConfigure {
public:
    // Whether values that are present but not taken are said in a WARNING, once per key:
    // not (a program's file, a script's), at once (the daemon's own file, which also says
    // when it does not parse), or held until write_warnings (read before the log opens).
    enum class Warnings { none, logged, held };

    // Reads the file when it exists; a relative name is looked for beside the
    // executable first, then in the working directory. Never throws for a missing
    // or malformed file: the tree then stays empty.
    explicit FileConfigure(const std::string& file_name, Warnings warnings = Warnings::none);
    virtual ~FileConfigure();
    FileConfigure(const FileConfigure&) = delete;
    FileConfigure& operator=(const FileConfigure&) = delete;

    // The key's text, or the default (logged at INFO) when the key is missing.
    std::string get_string(const std::string& key, const std::string& default_value) const;
    // The key's value as a whole number, or the default when missing or not a number (a
    // value present but not a number is warned about).
    int get_int(const std::string& key, int default_value) const;
    unsigned get_uint(const std::string& key, unsigned default_value) const;
    // get_string cut at the first "#" and trimmed of blanks, tabs, CR and LF, unless
    // the result is the default.
    std::string get_trimmed_string(const std::string& key, const std::string& default_value) const;
    // The key's text parsed as JSON (empty for a missing key, bad JSON or an empty
    // value); kept in a cache for the next call when keep is true.
    boost::shared_ptr<Json::Value> get_json(const std::string& key, bool keep);
    // Appends the section's key names that begin with prefix, in the file's order, and
    // returns the list's size; 0 (list unchanged) when the section is missing.
    std::size_t get_section_keys(const std::string& section, const std::string& prefix,
                                 std::vector<std::string>& keys) const;

    // Put a value into the tree (not on disk), creating section and key when missing.
    void set_string(const std::string& key, const std::string& value);
    void set_int(const std::string& key, int value);
    void set_uint(const std::string& key, unsigned value);
    // Writes the tree as INI to file_name, or to the name it was read from when empty.
    // The text goes to a temporary file in the same folder that then replaces the old
    // file, so a failure (logged at ERROR, false) leaves the old file whole.
    bool save(const std::string& file_name = std::string());
    // Replaces the tree by the INI text; false (tree unchanged) on a parse error, logged
    // with the text itself, or with only the source's name when one is given (a text
    // that may hold secrets).
    bool load_text(const std::string& text, const std::string& source = std::string());

    // When this configuration warns, says once for key that its value was not taken:
    // "<why>,take the default <default> for key:<key>,value:<value>" at WARNING.
    void warn_not_taken(const std::string& key, const std::string& why,
                        const std::string& default_text, const std::string& value) const;
    // Writes the warnings held so far, and from now on each at once.
    void write_warnings() const;

    // The name the file was read from.
    const std::string& file_name() const { return file_name_; }
    // The values read and set so far.
    const boost::property_tree::ptree& tree() const { return *tree_; }

private:
    // One warning: its pieces.
    struct Warning {
        std::string why;
        std::string default_text;
        std::string key;
        std::string value;
    };

    template <class T> T get_value(const std::string& key, const T& default_value) const;
    // Warns about the text of key, present but no number that T holds.
    template <class T>
    void warn_not_a_number(const std::string& key, const std::string& text,
                           const T& default_value) const;
    static void write_warning(const Warning& warning);
    template <class T> void set_value(const std::string& key, const T& value);

    std::string file_name_;
    std::unique_ptr<boost::property_tree::ptree> tree_;
    std::map<std::string, boost::shared_ptr<Json::Value>> json_cache_;
    mutable Warnings warnings_;
    // The keys warned about, and the warnings held.
    mutable std::set<std::string> warned_;
    mutable std::vector<Warning> pending_;
};

// Splits the key's text at every one of the separator characters, keeping empty pieces,
// and appends the pieces; returns the list's size, or 0 for an empty or missing text.
std::size_t get_list(const FileConfigure& config, const std::string& key,
                     std::vector<std::string>& list, const std::string& separators);
// True when the key exists.
bool has_key(const FileConfigure& config, const std::string& key);
// True when the key exists and its text is a whole signed 32-bit number.
bool has_int(const FileConfigure& config, const std::string& key);
// FileConfigure::load_text.
bool load_from_text(FileConfigure& config, const std::string& text);
// True when the file exists; a relative name is taken beside the executable.
bool file_exists_near_executable(const std::string& file_name);

// Getters of the daemon's keys; each gives its default when config is null.
// "Update.port", 9139; a port outside 0 to 65535 takes the default, with a WARNING (once).
int update_port(const FileConfigure* config);
int update_ginterval(const FileConfigure* config);   // "Update.ginterval", 300
int update_interval(const FileConfigure* config);    // "Update.interval", 18000
int update_guard(const FileConfigure* config);       // "Update.guard", 3
int socket_buffer_size(const FileConfigure* config); // "System.socketBufferSize", 65536

} // namespace orvantis
