// The update request: a node server is asked for the update (5205); its answer names the
// package's addresses and what to do with it, and the update begins in the program folder.
#include "item/AutoUpdateService.hpp"

#include "http/UrlLogText.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "package/PackageUrl.hpp"
#include "package/UpdateFolders.hpp"
#include "package/WorkFiles.hpp"
#include "util/PathJoin.hpp"
#include "util/RandomUtil.hpp"
#include "util/TimeUtil.hpp"
#include "json/JsonUtil.hpp"

#include <climits>

#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

int AutoUpdateService::manu_update_now(const StateCallback& callback, RequestOrigin origin)
{
    if (cancelled_)
        return VMR_SYSTEM_CANCELED;
    if (state_ != VMR_CMD_EXEC_OK) {
        lines_.log(LOG_WARNING,
                   "Can not execute manu_update_now due state:", get_status_message(state_));
        return state_;
    }
    if (!kept_current()) {
        lines_.log(LOG_WARNING, "Can not execute manu_update_now,the program is not kept current:",
                   outside(item_->host));
        return VMR_UPDATE_CONFIG_ERROR;
    }
    // Without a node server nothing changes: the wait pending goes on with the cycle.
    boost::asio::ip::udp::endpoint node;
    const int selected = select_node_server(node);
    if (selected != VMR_CMD_EXEC_OK)
        return selected;
    cancel_wait();
    if (callback)
        state_callback_ = callback;
    state_ = VMR_SV_ST_RETRYING;
    guard_elapsed_ = 0;
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    send_soft_version(
        ACTION_NODE_AUTOUPDATE, node,
        [self](int code, const ExchangeCommandPtr& reply) {
            self->on_auto_update_response(code, reply);
        },
        origin);
    return VMR_CMD_EXEC_OK;
}

void AutoUpdateService::on_auto_update_response(int code, const ExchangeCommandPtr& reply)
{
    if (!take_answer(VMR_SV_ST_RETRYING, code, reply))
        return;
    if (code != VMR_CMD_EXEC_OK) {
        log_error("Auto update response failed:", get_status_message(code), ",will retry later.");
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    const UpdateRunPtr run = boost::make_shared<UpdateRun>();
    run->info = boost::make_shared<VelmoraUpdateInfo>();
    VelmoraUpdateInfo& info = *run->info;
    if (!parse_update_info(reply->data(), info)) {
        log_error("Wrong format auto update response:", outside(reply->data()));
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    // The answer does not carry it; the log line and the script context show the item's.
    info.sid = item_->sid;
    if (info.level == 0) {
        log_warning("Node auto update response but no update for sid:", info.sid,
                    ",version:", info.ver);
        retry_next_interval(VMR_UPDATE_NO_NEW_VERSION);
        return;
    }
    if (info.urls.empty()) {
        log_error("Auto update failed,no download url avaible.");
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    begin_update(run);
}

bool AutoUpdateService::parse_update_info(const std::string& text, VelmoraUpdateInfo& info)
{
    const boost::shared_ptr<Json::Value> document = parse_json(text);
    if (!document) {
        log_error("Can not parse,due error text:", outside(text));
        return false;
    }
    return VelmoraUpdateInfo::from_json(*document, info);
}

void AutoUpdateService::begin_update(const UpdateRunPtr& run)
{
    VelmoraUpdateInfo& info = *run->info;
    info.program_dir = program_folder(item_->host);
    if (info.program_dir.empty()) {
        // Its files would go into the daemon's working folder ("/" once detached).
        log_error("Auto update failed,the program has no folder:", outside(item_->host));
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    run->folder = settings_.update_folders()->claim(info.program_dir);
    if (!run->folder) {
        log_warning("Another update is under way in the folder:", outside(info.program_dir),
                    ",will update at the next interval.");
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    // Nothing is written into, nor removed from, a folder where others could add files.
    // Files that an update ended half-way left are never installed with this one.
    if (!open_program_folder(info.program_dir, run->program) || !clear_for_update(item_->host)) {
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    info.temp_dir = join_path(info.program_dir, "temp");
    if (!prepare_unpack_folder(run->program.get(), run->temp)) {
        // Also a link or a file at its place: nothing is written into what it points to.
        log_error("update failed,create temp folder failed:", outside(info.temp_dir));
        retry_next_interval(VMR_AUTO_UPDATE_FAILED);
        return;
    }
    log_info("Begin to download patch into:", outside(boost::filesystem::path(info.temp_dir)));
    state_ = VMR_SV_DL_DOWNLOADING;
    const int count = info.urls.size() > INT_MAX ? INT_MAX : static_cast<int>(info.urls.size());
    const std::string url = info.urls[static_cast<std::size_t>(random_int(count))];
    if (!create_download_file(run->program.get(), info.program_dir, unix_time_seconds(),
                              info.download_file, run->download)) {
        log_error("update failed,create download file failed in:", outside(info.program_dir));
        fail_update(run);
        return;
    }
    log_info("Download file from:", outside(url_log_text(url)),
             " to :", outside(info.download_file));
    std::string reason;
    if (!package_url(url, run->url, reason)) {
        log_error("Download update file failed:", outside(reason),
                  ",url:", outside(url_log_text(url)));
        fail_update(run);
        return;
    }
    start_download(run);
}

} // namespace update
} // namespace orvantis
