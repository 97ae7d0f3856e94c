#pragma once

#include <boost/asio/io_service.hpp>

namespace orvantis {
namespace update {

// The local HTTP management interface.
// Stand-in until the management interface is built: it listens on nothing.
class UpdateHttpService {
public:
    explicit UpdateHttpService(boost::asio::io_service&) {}

    bool start() { return true; }
    void stop() {}
};

} // namespace update
} // namespace orvantis
