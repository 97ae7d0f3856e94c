#pragma once

#include <string>

namespace orvantis {
namespace webclient {

// Where an installation's files lie, for update scripts: the base folder ("." when the
// working directory holds "webapp", else the daemon's own folder), the web front end's
// "webapp" folder below it, and the files found from them. Fixed when built.
class FileMgr {
public:
    FileMgr();
    // Logs INFO "~FileMgr".
    virtual ~FileMgr();

    // The base folder, or the web folder, joined with name.
    std::string base_path(const std::string& name) const;
    std::string web_path(const std::string& name) const;
    // True when something exists at path (a link is followed); a relative path is taken
    // below the base folder, or below the web folder.
    bool exist(const std::string& path) const;
    bool web_exist(const std::string& path) const;
    // Unpacks the archive below folder, the base folder when folder is empty.
    bool unzip(const std::string& archive, const std::string& folder) const;

    const std::string& base() const { return base_; }
    const std::string& web() const { return web_; }
    const std::string& bridge() const { return bridge_file_; }
    const std::string& proxy() const { return proxy_file_; }
    const std::string& start_file() const { return start_file_; }
    const std::string& version_file() const { return version_file_; }
    const std::string& whois_file() const { return whois_file_; }

private:
    // The client library: beside the build tree's libraries when one is there.
    std::string find_proxy_file() const;

    std::string base_path_;
    std::string web_path_;
    std::string base_;
    std::string web_folder_;
    std::string web_;
    std::string bridge_file_;
    std::string proxy_file_;
    std::string start_file_;
    std::string version_file_;
    std::string whois_file_;
};

// True when something exists at path, taken as it is (a link is followed).
bool path_exists(const std::string& path);

} // namespace webclient
} // namespace orvantis
