// The download of the package into its file beside the program, following at most ten
// redirections (relative ones taken against the current address), never from https to
// http. Besides the silence between two reads, the pace of the answer is bounded: fewer
// than 1024 bytes in 30 seconds end the download as a read time-out.
#include "item/AutoUpdateService.hpp"

#include "http/HttpFetch.hpp"
#include "http/UrlLogText.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "package/PackageUrl.hpp"
#include "package/WorkFiles.hpp"

namespace orvantis {
namespace update {

namespace {

// Connect, write and every read.
const int DOWNLOAD_TIMEOUT_SECONDS = 10;
// The least the answer (headers and body) must bring in any span of the window.
const std::size_t DOWNLOAD_FLOOR_BYTES = 1024;
const std::chrono::seconds DOWNLOAD_FLOOR_WINDOW(30);

} // namespace

void AutoUpdateService::start_download(const UpdateRunPtr& run)
{
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    // Through the descriptor: a name replaced meanwhile (by a link) is never written to.
    http_get_to_file(
        io_service_, run->url, descriptor_path(run->download),
        [self, run](int code, const std::string& text) {
            self->on_download_complete(run, code, text);
        },
        http_params_ptr(), DOWNLOAD_TIMEOUT_SECONDS,
        TransferFloor(DOWNLOAD_FLOOR_BYTES, DOWNLOAD_FLOOR_WINDOW));
}

void AutoUpdateService::on_download_complete(const UpdateRunPtr& run, int code,
                                             const std::string& text)
{
    if (cancelled_) {
        end_update(run);
        return;
    }
    if (code == 301 || code == 302) {
        follow_redirection(run, text);
        return;
    }
    if (code != VMR_CMD_EXEC_OK) {
        log_error("Download update file failed:", outside(text),
                  ",code info:", get_status_message(code));
        fail_update(run);
        return;
    }
    unpack_update(run);
}

void AutoUpdateService::follow_redirection(const UpdateRunPtr& run, const std::string& location)
{
    log_warning("Found url redirection to:", outside(url_log_text(location)));
    std::string next;
    std::string reason;
    if (++run->redirects > PACKAGE_REDIRECT_LIMIT) {
        log_error("Download update file failed,more redirections than:", PACKAGE_REDIRECT_LIMIT);
        fail_update(run);
        return;
    }
    if (!redirect_url(run->url, location, next, reason)) {
        log_error("Download update file failed,redirection not followed:", outside(reason),
                  ",location:", outside(url_log_text(location)));
        fail_update(run);
        return;
    }
    run->url = next;
    start_download(run);
}

} // namespace update
} // namespace orvantis
