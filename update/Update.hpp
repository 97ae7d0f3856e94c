#pragma once

#include "UpdateService.hpp"
#include "config/CipherSettings.hpp"
#include "items/ItemsCommit.hpp"
#include "management/UpdateHttpService.hpp"
#include "package/UpdateFolders.hpp"
#include "util/WaitExecuteLater.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace orvantis {
class VitalConfigure;

namespace update {

class UpdateConfigure;

// The daemon's top object: the one I/O service and the services that run on it.
class Update : public WaitExecuteLater {
public:
    // Builds the I/O service, the configuration, the server lists and both services; the
    // UDP service takes settings, the HTTP service http_settings (the daemon's by default).
    explicit Update(
        const UpdateService::Settings& settings = UpdateService::Settings(),
        const UpdateHttpService::Settings& http_settings = UpdateHttpService::Settings());
    virtual ~Update();
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    // Loads the keys, then the items, starts the UDP service and then the HTTP service.
    bool start();
    // Writes the change of the items that waits and answers its commands, then stops the
    // HTTP service, the UDP service and the I/O service.
    void stop();
    // Runs at most one handler, waiting until one is ready.
    std::size_t run_one(boost::system::error_code& error);
    // Runs at most one handler that is ready, without waiting.
    std::size_t poll_one(boost::system::error_code& error);
    boost::asio::io_service& io_service() { return io_service_; }
    bool stopped() const { return io_service_.stopped(); }
    int state() const { return state_; }
    void set_state(int state) { state_ = state; }
    UpdateConfigure* configure() const { return configure_.get(); }
    VitalConfigure* vital() const { return vital_.get(); }
    UpdateService* update_service() const { return update_service_.get(); }
    UpdateHttpService* http_service() const { return http_service_.get(); }
    // The group commit through which the items file is written.
    ItemsCommit& items_commit() { return *items_commit_; }
    // The keys read from the key file by start.
    const CipherSettings& cipher_settings() const { return cipher_settings_; }
    // The program folders with an update under way.
    UpdateFolders& update_folders() { return update_folders_; }

private:
    // Reads the key file named by System.cipherfile and sets the command key.
    bool load_keys();

    boost::asio::io_service io_service_;
    int state_;
    CipherSettings cipher_settings_;
    UpdateFolders update_folders_;
    boost::shared_ptr<UpdateConfigure> configure_;
    boost::shared_ptr<ItemsCommit> items_commit_;
    boost::shared_ptr<VitalConfigure> vital_;
    boost::shared_ptr<UpdateService> update_service_;
    boost::shared_ptr<UpdateHttpService> http_service_;
};

// The process-wide holder of the Update; myapp empties it before the process ends.
extern boost::shared_ptr<Update> global_update;

// The process-wide Update, or null before it is created.
Update* get_update();
// Its UDP service, bound once for the daemon's whole run.
UpdateService* get_update_service();
// Its configuration with the update items.
UpdateConfigure* get_update_configure();

} // namespace update
} // namespace orvantis
