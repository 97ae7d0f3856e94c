// The service itself: its settings, its one timer, its state callback, cancel and stop guard.
#include "item/AutoUpdateService.hpp"

#include "Update.hpp"
#include "UpdateService.hpp"
#include "exchange/VitalConfigure.hpp"
#include "log/Logger.hpp"
#include "log/StatusCodes.hpp"
#include "model/NodeServerConfig.hpp"
#include "package/UpdateFolders.hpp"
#include "package/WorkFiles.hpp"
#include "util/ProcessUtil.hpp"
#include "util/WaitExecuteLater.hpp"

#include <algorithm>

namespace orvantis {
namespace update {

namespace {

// Where the lines that the programs' failures repeat are folded: the UDP service's.
boost::shared_ptr<RepeatedLines> program_lines()
{
    // A missing daemon or UDP service gives an empty pointer instead of a failure, so callers must
    // accept one.
    const Update* update = get_update();
    const UpdateService* service = update ? update->update_service() : nullptr;
    return service ? service->program_lines() : boost::shared_ptr<RepeatedLines>();
}

} // namespace

AutoUpdateService::Settings::Settings()
    : second(std::chrono::seconds(1)),
      guard_retries(3),
      restart_polls(10),
      start_program([](boost::asio::io_service& io_service, const std::string& path,
                       RunningChild& child, const StartCompletion& done) {
          // The lines are looked up at each start, as the exchange and the lists below are at each
          // call, so a copy of the settings holds no pointer to a service.
          ProcessUtil::start(io_service, path, done, &child, ChildProcess::Options(),
                             program_lines());
      }),
      exchange([]() -> SimpleUdpExchangeProcesser* { return get_update_service(); }),
      save_items([] { get_update()->items_commit().commit(true); }),
      random_node_server([](boost::asio::ip::udp::endpoint& endpoint) {
          const NodeServerConfig* server = get_update()->vital()->random_node_server();
          // The endpoint is left untouched when no server is drawn, so callers must look at the
          // result first.
          if (server)
              endpoint = server->endpoint();
          return server != nullptr;
      }),
      stop_wait(std::chrono::seconds(20)),
      check_margin(std::chrono::seconds(3)),
      copy_retry_wait(std::chrono::seconds(5)),
      script_bound(std::chrono::seconds(300)),
      script_kill_wait(std::chrono::seconds(5)),
      update_folders([] { return &get_update()->update_folders(); })
{
}

AutoUpdateService::AutoUpdateService(boost::asio::io_service& io_service,
                                     const AutoUpdateItemPtr& item, const Settings& settings)
    : io_service_(io_service),
      settings_(settings),
      timer_(io_service),
      item_(item),
      state_(VMR_CMD_0_INIT),
      guard_retries_(settings.guard_retries),
      guard_elapsed_(0),
      check_timer_(io_service),
      stop_state_(VMR_CMD_0_INIT),
      stop_timer_(io_service)
{
    lines_.flush_by(WaitExecuteLater::schedule_on(io_service));
}

AutoUpdateService::~AutoUpdateService() { log_info("~AutoUpdateService"); }

bool AutoUpdateService::repeated_line(int level, const char* kind) const
{
    return allow_line(program_lines(), level, kind, item_->host);
}

void AutoUpdateService::forget_repeated_lines() const
{
    const boost::shared_ptr<RepeatedLines> lines = program_lines();
    if (lines && !lines->empty())
        lines->reset(item_->host);
}

AutoUpdateService::Duration AutoUpdateService::item_seconds(int seconds) const
{
    // The factor is the settings' second, so 30 gives 30 s by default and 300 ms when a second is
    // set to 10 ms. Values of 0 or -5 give one such second.
    return settings_.second * std::max(1, seconds);
}

boost::asio::ip::udp::endpoint AutoUpdateService::local_endpoint() const
{
    // The program's current port: a program that registers again elsewhere is probed there.
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(item_->port & 0xFFFF));
}

void AutoUpdateService::arm(Duration wait, const WaitHandler& handler)
{
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    // The number tells this wait from the one it replaces. If wait 5 is pending and wait 6 is
    // armed, the handler of 5 runs later as aborted; 5 differs from 6, so waiting_ stays true for
    // the new wait. The handler is called in both cases and must test the error itself.
    const std::uint64_t number = ++wait_number_;
    waiting_ = true;
    timer_.expires_after(wait);
    timer_.async_wait([self, number, handler](const boost::system::error_code& error) {
        if (number == self->wait_number_)
            self->waiting_ = false;
        handler(error);
    });
}

void AutoUpdateService::cancel_wait()
{
    // waiting_ is not cleared here: it turns false when the aborted handler runs, on a later turn.
    boost::system::error_code ignored;
    timer_.cancel(ignored);
}

bool AutoUpdateService::busy() const
{
    // A probe sent and the outcome codes fall to the default. A new phase that must keep other
    // checks and restarts out has to be listed here.
    switch (state_) {
    case VMR_SV_DL_BEGIN_UPDATE: // version check sent
    case VMR_SV_ST_RETRYING:     // update request sent
    case VMR_SV_DL_DOWNLOADING:
    case VMR_SV_DL_UNZIPPING:
    case VMR_SV_DL_UPDATING:
    case VMR_SV_ST_RESTARTING:
        return true;
    default:
        return false;
    }
}

void AutoUpdateService::start()
{
    if (cancelled_)
        return;
    if (kept_current())
        remove_stale_work_files_once();
    // The guard bit is tested first: a guard of 3 or 2 begins with a probe, 1 with the wait for a
    // check, and 0 ends in the error state with a notification.
    if (guarded()) {
        send_guard_request();
    } else if (item_->guard & 0x1) {
        start_check_timer();
    } else {
        log_error("Not guard anymore due to cancel it!");
        state_ = VMR_UPDATE_CONFIG_ERROR;
        notify_state(state_);
    }
}

void AutoUpdateService::remove_stale_work_files_once()
{
    const std::string folder = program_folder(item_->host);
    if (folder.empty())
        return;
    // An update under way there owns its work files.
    const UpdateFolders::Claim claim = settings_.update_folders()->claim(folder);
    if (claim)
        remove_stale_work_files_beside(item_->host);
}

void AutoUpdateService::cancel()
{
    // Set before the rest, so that whatever the steps below set off already finds the service
    // cancelled.
    cancelled_ = true;
    cancel_wait();
    drop_instance();
    end_check_on_cancel();
    if (!state_callback_)
        return;
    // Whoever waits for a notification learns of the end, and lets go of this service.
    StateCallback callback;
    // Moved out of the member, so a later notify_state finds none and the code is delivered once.
    // The posted call holds the callback alone and does not need the service to live on.
    callback.swap(state_callback_);
    io_service_.post([callback] { callback(VMR_SYSTEM_CANCELED); });
}

void AutoUpdateService::notify_state(int code)
{
    if (!state_callback_)
        return;
    // The callback may replace or clear state_callback_ while it runs, as a cancel from inside it
    // does; the copy keeps the running function alive.
    const StateCallback callback = state_callback_;
    callback(code);
}

void AutoUpdateService::stop_guard()
{
    if (cancelled_)
        return;
    // Returns before the bit is cleared, so a request during a restart leaves the program guarded.
    if (state_ == VMR_SV_ST_RESTARTING) {
        log_info("Service is waiting to restart,so skip the stop guard messages.");
        return;
    }
    // Cleared, not toggled: a second request leaves the program unguarded.
    item_->guard &= ~0x2;
    settings_.save_items();
    // A check or an update under way goes on with the next check wait when it ends.
    if (!busy())
        start_check_timer();
}

} // namespace update
} // namespace orvantis
