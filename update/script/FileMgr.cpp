/*
 * Settles where an installation's files lie while the object is built, then answers from the
 * stored strings. The base folder is picked first, the web folder is looked up below it, and the
 * remaining paths are put together from those two as text. The bridge, start, version and whois
 * paths are formed without a look at the disk, so a path handed out may name nothing.
 */
#include "script/FileMgr.hpp"

#include "log/Logger.hpp"
#include "package/CUnzipper.hpp"
#include "util/PathJoin.hpp"
#include "util/PathUtil.hpp"
#include "util/StringUtil.hpp"

#include <boost/filesystem.hpp>

namespace orvantis {
namespace webclient {

namespace fs = boost::filesystem;

namespace {

const char* const WEB_FOLDER = "webapp";
// The base names of the family client's library and start script.
const char* const CLIENT_LIBRARY = "liborvantis_client";
const char* const CLIENT_START_SCRIPT = "orvantis_client";

// A relative path below folder; an absolute one as it is.
bool exists_below(const std::string& folder, const std::string& path)
{
    // "/opt/x" is tested as it stands, while "bin/x" is tested below folder.
    return path_exists(fs::path(path).has_root_directory() ? path : join_path(folder, path));
}

// The web folder below base: canonical when it exists.
std::string find_web_folder(const std::string& base)
{
    const std::string joined = join_path(base, WEB_FOLDER);
    boost::system::error_code error;
    if (path_exists(joined)) {
        // A linked webapp is replaced by its target here. The error_code form keeps a failed
        // resolution from throwing; the joined path is then logged and used instead.
        const fs::path canonical = fs::canonical(joined, error);
        if (!error)
            return canonical.string();
    }
    log_error("webapp not exist:", joined);
    return joined;
}

} // namespace

// Members are built in the order the class declares them. find_proxy_file() reads base_ and,
// through exist(), base_path_, so both must stay declared before proxy_file_. A base of "." leaves
// the bridge, proxy and whois paths relative to the working directory.
FileMgr::FileMgr()
    : base_path_(path_exists(WEB_FOLDER) ? std::string(".") : get_selfdir()),
      web_path_(find_web_folder(base_path_)), base_(base_path_), web_folder_(web_path_),
      web_(web_path_),
      bridge_file_(
          format_text("%s/../../../bridge/dll/.libs/liborvantis_bridge.so.0.0.0", base_.c_str())),
      proxy_file_(find_proxy_file()),
      start_file_(web_folder_ + "/bin/" + CLIENT_START_SCRIPT + ".lua"),
      version_file_(format_text("%s/bin/version.txt", web_folder_.c_str())),
      whois_file_(format_text("%s/whois-server-list.xml", base_.c_str()))
{
}

FileMgr::~FileMgr()
{
    log_info("~FileMgr");
}

std::string FileMgr::find_proxy_file() const
{
    const std::string built = base_ + "/../../dll/.libs/" + CLIENT_LIBRARY + ".so.1";
    if (exist(built))
        return built;
    const std::string built_deeper = base_ + "/../../../dll/.libs/" + CLIENT_LIBRARY + ".so.1";
    if (path_exists(built_deeper))
        return built_deeper;
    // Last resort, returned without a test that it exists.
    return base_ + "/" + CLIENT_LIBRARY + ".api.l";
}

std::string FileMgr::base_path(const std::string& name) const
{
    return join_path(base_path_, name);
}

std::string FileMgr::web_path(const std::string& name) const
{
    return join_path(web_path_, name);
}

bool FileMgr::exist(const std::string& path) const
{
    return exists_below(base_path_, path);
}

bool FileMgr::web_exist(const std::string& path) const
{
    return exists_below(web_path_, path);
}

bool FileMgr::unzip(const std::string& archive, const std::string& folder) const
{
    return unzip_archive(archive, folder.empty() ? base_ : folder, false);
}

bool path_exists(const std::string& path)
{
    boost::system::error_code error;
    // With the error_code form, a path that can't be examined counts as absent instead of
    // throwing.
    return fs::exists(path, error);
}

} // namespace webclient
} // namespace orvantis
