/*
 * Turns log lines and the outcome into records written to the child's pipe; one budget_ runs
 * across all lines, and end reports what it left out.
 */
#include "script/ScriptReport.hpp"

#include "util/FileUtil.hpp"

namespace orvantis {
namespace update {

void ScriptReport::write_line(int level, const std::string& text)
{
    if (budget_.take(text.size()))
        send(ScriptRecord::LINE, level, text);
}

void ScriptReport::end(const std::string& reason)
{
    if (budget_.left_out() > 0)
        send(ScriptRecord::LEFT_OUT, 0, std::to_string(budget_.left_out()));
    // The reason alone picks the kind, so a failure needs a non-empty one.
    send(reason.empty() ? ScriptRecord::SUCCEEDED : ScriptRecord::FAILED, 0, reason);
}

void ScriptReport::send(ScriptRecord::Kind kind, int level, const std::string& text)
{
    ScriptRecord record;
    record.kind = kind;
    record.level = level;
    record.text = text;
    const std::string bytes = record.encode();
    write_all(pipe_, bytes.data(), bytes.size());
}

} // namespace update
} // namespace orvantis
