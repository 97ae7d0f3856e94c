#include "Update.hpp"

#include "UpdateService.hpp"
#include "exchange/CommandCipher.hpp"
#include "exchange/VitalConfigure.hpp"
#include "items/UpdateConfigure.hpp"
#include "log/StatusCodes.hpp"
#include "management/UpdateHttpService.hpp"
#include "util/CipherUtil.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

// The Update must go before the logger writes its closing counts, and the two holders
// live in different libraries, whose objects are destroyed at exit in an order that the
// link decides. So the order does not rest on that: myapp empties this holder (destroying
// the Update) when its loop has ended, before main returns and while the logger exists.
boost::shared_ptr<Update> global_update;

Update::Update(const UpdateService::Settings& settings,
               const UpdateHttpService::Settings& http_settings)
    : WaitExecuteLater(io_service_),
      state_(VMR_CMD_0_INIT),
      configure_(new UpdateConfigure("config.ini")),
      items_commit_(boost::make_shared<ItemsCommit>(io_service_,
                                                    [this] { return configure_->items_write(); })),
      vital_(new VitalConfigure),
      update_service_(new UpdateService(io_service_, settings)),
      http_service_(new UpdateHttpService(io_service_, http_settings))
{
}

// The I/O service, the first member, goes last: the children that its handlers still
// follow are let go then, and a package script's process group gets SIGTERM.
Update::~Update() = default;

bool Update::start()
{
    if (!load_keys())
        return false;
    configure_->load_items();
    if (!update_service_->start())
        return false;
    return http_service_->start();
}

bool Update::load_keys()
{
    if (!cipher_settings_.load(cipher_file_name(*configure_)))
        return false;
    set_command_key(cipher_settings_.command_key());
    set_cipher_pass_phrase(cipher_settings_.passphrase(), cipher_settings_.salt());
    return true;
}

void Update::stop()
{
    // First, while the UDP socket is open: the commands that wait for the write are
    // answered over it.
    items_commit_->flush();
    items_commit_->stop();
    http_service_->stop();
    update_service_->stop();
    io_service_.stop();
}

std::size_t Update::run_one(boost::system::error_code& error)
{
    error.clear();
    return io_service_.run_one(error);
}

std::size_t Update::poll_one(boost::system::error_code& error)
{
    error.clear();
    return io_service_.poll_one(error);
}

Update* get_update() { return global_update.get(); }

UpdateService* get_update_service() { return get_update()->update_service(); }

UpdateConfigure* get_update_configure() { return get_update()->configure(); }

} // namespace update
} // namespace orvantis
