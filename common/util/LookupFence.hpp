#pragma once

#include <atomic>
#include <memory>

namespace orvantis {

// Counts the host-name lookups that threads of this process have under way. A lookup of
// the C library may hold a lock of its resolver for a moment; a child forked meanwhile
// (without exec) would find that lock held for good, and its own first lookup would never
// end. So a fork of the daemon that runs code waits until no lookup is under way. The
// lookups begin on the daemon's one loop, as the forks do, so none begins in between.
class LookupFence {
public:
    // One lookup under way, from before its thread may call the resolver until after it
    // cannot any more; counted while any copy of it lives.
    typedef std::shared_ptr<void> Pass;

    // Counts a lookup that is about to begin.
    static Pass enter();
    // Whether no lookup is under way.
    static bool idle() { return lookups_.load() == 0; }

private:
    // The lookups under way, process-wide as the resolver's locks are.
    static std::atomic<int> lookups_;
};

} // namespace orvantis
