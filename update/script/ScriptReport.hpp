#pragma once

#include "log/LogSink.hpp"
#include "script/ScriptLineBudget.hpp"
#include "script/ScriptRecord.hpp"

#include <string>

namespace orvantis {
namespace update {

// What the child process of an update script tells the daemon over its pipe: as the sink
// of the process logger, every line it logs (within a ScriptLineBudget), and at its end
// the count of the lines left out, then its outcome. Writes block until the daemon has
// read; a write that fails is given up.
class ScriptReport : public LogSink {
public:
    // Writes to the pipe's writing end, which it does not own.
    explicit ScriptReport(int pipe) : pipe_(pipe) {}

    void write_line(int level, const std::string& text) override;
    // The end: success when reason is empty, else the failure's reason.
    void end(const std::string& reason);

private:
    void send(ScriptRecord::Kind kind, int level, const std::string& text);

    int pipe_;
    ScriptLineBudget budget_;
};

} // namespace update
} // namespace orvantis
