#pragma once

#include <cstddef>
#include <set>

namespace orvantis {
namespace update {

// What the management connections share: how many are open, and the items whose
// restart was asked for and has not begun yet (a stop wait or the deferred start).
class HttpConnectionBoard {
public:
    std::size_t open_connections() const { return open_; }
    void connection_opened() { ++open_; }
    void connection_closed() { --open_; }

    bool restart_pending(int id) const { return restarts_.count(id) != 0; }
    void begin_restart(int id) { restarts_.insert(id); }
    void end_restart(int id) { restarts_.erase(id); }

private:
    std::size_t open_ = 0;
    std::set<int> restarts_;
};

} // namespace update
} // namespace orvantis
