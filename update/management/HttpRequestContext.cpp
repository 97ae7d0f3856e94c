/*
 * Works out which item a request means, checks the sender's credentials against files beside that
 * item's executable, and builds the reply. Nothing found is kept: each lookup starts again from
 * the request's parameters. The item's id leads to its service, its host path to the folder with
 * config.ini and the terminal's user file. Failed lookups are logged through the connections'
 * shared limiter and reported as false or an empty pointer, which leaves the refusal to the
 * routes.
 */
#include "management/HttpRequestContext.hpp"

#include "Update.hpp"
#include "http/QueryString.hpp"
#include "items/UpdateConfigure.hpp"
#include "json/JsonUtil.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "management/UserCheck.hpp"
#include "util/CipherUtil.hpp"

#include <boost/filesystem/operations.hpp>

#include <cctype>

namespace orvantis {
namespace update {

namespace {

const std::size_t CALLBACK_NAME_LIMIT = 64;

bool callback_start(char c)
{
    // The cast matters: a negative char passed to isalpha or isdigit is undefined behaviour.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

bool callback_char(char c)
{
    return callback_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.';
}

bool exists(const std::string& path)
{
    // With the error code a path that can't be examined counts as absent instead of throwing.
    boost::system::error_code ignored;
    return boost::filesystem::exists(path, ignored);
}

} // namespace

bool is_valid_callback_name(const std::string& name)
{
    if (name.empty() || name.size() > CALLBACK_NAME_LIMIT || !callback_start(name[0]))
        return false;
    // The character tests follow the C locale, which may take bytes above 127 for letters; the
    // 0x80 test holds the name to ASCII. The first character is tested again here for that reason.
    for (const char c : name)
        if (!callback_char(c) || (c & 0x80))
            return false;
    return true;
}

http_request_context::http_request_context(const http_connection_ptr& connection)
    : connection_(connection)
{
}

bool http_request_context::get_param(const std::string& name, std::string& value) const
{
    return find_param_nocase(params_, name, value);
}

AutoUpdateItemPtr http_request_context::find_update_item() const
{
    std::string host;
    if (get_param("host", host)) {
        std::string path;
        bool deciphered = false;
        // Text that can't be deciphered, whether reported by false or by an exception, falls
        // through to "sid".
        try {
            deciphered = decrypt_base64_text(host, path);
        } catch (const std::exception&) {
            deciphered = false;
        }
        // A host that deciphers decides alone: when no item has that path, "sid" is not tried.
        if (deciphered)
            return get_update_configure()->find_item_by_host(path);
        log(LOG_ERROR, "Deocde host path failed:", outside(host));
    }
    std::string sid;
    if (get_param("sid", sid))
        return get_update_configure()->find_item_by_sid(
            my_lexical_cast(sid, 0, &connection_->log_lines()));
    log(LOG_ERROR, "Wrong restart service request,no 'sid' parameter found!");
    return AutoUpdateItemPtr();
}

AutoUpdateServicePtr http_request_context::find_update_service() const
{
    const AutoUpdateItemPtr item = find_update_item();
    if (!item) {
        log(LOG_ERROR, "No found register update item service.");
        return AutoUpdateServicePtr();
    }
    const AutoUpdateServicePtr service = get_update_service()->find_service(item->id);
    if (!service)
        log(LOG_ERROR, "Not service was found with id:", item->id);
    return service;
}

bool http_request_context::item_folder(std::string& folder) const
{
    const AutoUpdateItemPtr item = find_update_item();
    if (!item) {
        log(LOG_ERROR, "No update item found!");
        return false;
    }
    // "/opt/app/run" gives "/opt/app". "run" has no slash and "/run" has nothing before it, so
    // both give an empty folder and are refused, as is "app/run" for its relative "app".
    const std::size_t slash = item->host.rfind('/');
    // Only an absolute folder: a bare or relative name would be looked for beside the
    // daemon and could reach its own configuration.
    folder = slash == std::string::npos ? std::string() : item->host.substr(0, slash);
    if (folder.empty() || folder[0] != '/') {
        log(LOG_ERROR, "Can not find config:", "\"", outside(item->host), "\"");
        return false;
    }
    return true;
}

bool http_request_context::item_config_path(const std::string& folder, std::string& path) const
{
    path = folder + "/config.ini";
    if (exists(path))
        return true;
    log(LOG_ERROR, "Can not find config:", "\"", outside(path), "\"");
    return false;
}

bool http_request_context::validate_client_user() const
{
    std::string folder;
    std::string config_path;
    if (!item_folder(folder) || !item_config_path(folder, config_path))
        return false;
    const FileConfigure config(config_path);
    return validate_user(
        config.get_string("User.username", ""), config.get_string("User.password", ""),
        config.get_int("User.plainpass", 0) != 0, params_, connection_->log_lines());
}

bool http_request_context::validate_terminal_user() const
{
    std::string folder;
    std::string config_path;
    if (!item_folder(folder) || !item_config_path(folder, config_path))
        return false;
    const FileConfigure config(config_path);
    // The configured name is always appended to the item's folder, even when it begins with a
    // slash.
    const std::string users = folder + "/" + config.get_string("System.mgruser", "mgruser.json");
    if (!exists(users)) {
        log(LOG_ERROR, "Can not find json file:", "\"", outside(users), "\"");
        return false;
    }
    const boost::shared_ptr<Json::Value> document = load_json_file(users);
    if (!document) {
        log(LOG_ERROR, "Load json failed:", "\"", outside(users), "\"");
        return false;
    }
    // A file can be valid JSON and still lack the expected shape. An exception from reading it
    // becomes a failed check here instead of leaving the route without a reply.
    try {
        return validate_user(json_get_string(*document, "username"),
                             json_get_string(*document, "password"), false, params_,
                             connection_->log_lines());
    } catch (const std::exception&) {
        log(LOG_ERROR, "Load json failed:", "\"", outside(users), "\"");
        return false;
    }
}

// Adds to the fields a route has set before, such as "state" or "newVersion", so those must be
// filled in first.
void http_request_context::send_reply(bool success, int code)
{
    reply_["success"] = success;
    reply_["errorcode"] = code;
    if (code != VMR_CMD_EXEC_OK)
        reply_["errorMsg"] = get_status_message(code);
    connection_->write_json_reply(reply_, callback_);
}

} // namespace update
} // namespace orvantis
