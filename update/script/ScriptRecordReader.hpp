#pragma once

#include "script/ScriptRecord.hpp"

#include <boost/function.hpp>

#include <cstddef>
#include <string>

namespace orvantis {
namespace update {

// Takes the bytes of an update script's pipe as they come, and gives its records whole.
// It holds no more than one record's bytes and the last piece that came. Bytes that break
// the form (an unknown kind, a text longer than ScriptRecord::TEXT_LIMIT) end the reading:
// they and everything after them are dropped.
class ScriptRecordReader {
public:
    typedef boost::function<void(const ScriptRecord&)> Take;

    // Calls take with every record that bytes complete, in their order.
    void feed(const char* bytes, std::size_t size, const Take& take);
    // Bytes that broke the form came.
    bool broken() const { return broken_; }

private:
    // The bytes of the record begun.
    std::string pending_;
    bool broken_ = false;
};

} // namespace update
} // namespace orvantis
