#pragma once

#include <functional>

namespace orvantis {
namespace update {

// Stand-in until the group commit lands: writes at once.
class ItemsCommit {
public:
    explicit ItemsCommit(std::function<bool()> write) : write_(std::move(write)) {}
    void commit(bool changed, const std::function<void()>& done = std::function<void()>())
    {
        if (changed)
            write_();
        if (done)
            done();
    }
    void flush() {}

private:
    std::function<bool()> write_;
};

} // namespace update
} // namespace orvantis
