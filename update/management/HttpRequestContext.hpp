#pragma once

#include "http/HttpParam.hpp"
#include "item/AutoUpdateService.hpp"
#include "management/HttpConnection.hpp"

#include <json/value.h>

#include <string>

namespace orvantis {
namespace update {

// One management request in hand: its connection, path, parameters, the reply being
// built and the JSONP callback name. The routes' pending callbacks hold it, and through
// it the connection.
class http_request_context {
public:
    explicit http_request_context(const http_connection_ptr& connection);

    // The value of the first parameter of that name, ignoring case.
    bool get_param(const std::string& name, std::string& value) const;
    // The item that "host" (deciphered) names, else the first of the kind "sid" names.
    AutoUpdateItemPtr find_update_item() const;
    // The registered service of find_update_item's item.
    AutoUpdateServicePtr find_update_service() const;
    // The credentials against the client's config.ini (User.username, User.password,
    // User.plainpass) in the folder of the item's executable.
    bool validate_client_user() const;
    // The credentials against the terminal's user file (System.mgruser of its config.ini,
    // "mgruser.json" by default) in that folder.
    bool validate_terminal_user() const;
    // Sets "success", "errorcode" and, for a code other than 0, "errorMsg", and writes
    // the reply on the connection.
    void send_reply(bool success, int code);
    // One line that the request caused, through the connections' limiter.
    template <class... Pieces> void log(int level, const char* kind, const Pieces&... pieces) const
    {
        connection_->log_lines().log(level, kind, pieces...);
    }

    http_connection_ptr connection_;
    std::string path_;
    http_param_list params_;
    Json::Value reply_;
    std::string callback_;

private:
    // The folder of the item's executable; false (logged) when the item is gone or its
    // executable has no absolute folder.
    bool item_folder(std::string& folder) const;
    // The item's config.ini; false (logged) when it does not exist.
    bool item_config_path(const std::string& folder, std::string& path) const;
};

// Whether name may stand as the function of a script reply: a letter, "_" or "$", then
// at most 63 of these, digits and ".".
bool is_valid_callback_name(const std::string& name);

} // namespace update
} // namespace orvantis
