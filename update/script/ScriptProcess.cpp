#include "script/ScriptProcess.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "script/ScriptReport.hpp"
#include "script/ScriptState.hpp"
#include "script/UpdateContext.hpp"
#include "util/LookupFence.hpp"

#include <cstdio>
#include <cstdlib>

#include <stdio_ext.h>

namespace orvantis {
namespace update {

namespace {

// The child's side, after fork_child has set its signals and descriptors: the process
// logger's lines go to the pipe (never to the daemon's log file), and nothing the daemon
// left in the buffer of standard output is written twice. The daemon's other threads (the
// signal thread, name lookups) may have held locks at the fork: nothing here takes one of
// theirs. The child uses none of the daemon's objects, the sink takes no lock, and glibc
// makes its allocator, its stream list, its name-service tables and its loader usable in
// a forked child.
int run_in_child(int pipe, const std::string& path, VelmoraUpdateInfo& info, AutoUpdateItem& item)
{
    ScriptReport report(pipe);
    if (logger_ready())
        get_log_stream().set_sink(&report);
    ::__fpurge(stdout);
    std::string reason;
    {
        boost::asio::io_service io_service;
        reason = update_script_failure(path, info, item, &io_service);
    }
    report.end(reason);
    std::fflush(stdout);
    return 0;
}

} // namespace

constexpr std::chrono::seconds ScriptProcess::FENCE_WAIT;
constexpr std::chrono::milliseconds ScriptProcess::FENCE_LOOK;

void ScriptProcess::run(boost::asio::io_service& io_service, const std::string& path,
                        const VelmoraUpdateInfo& info, const AutoUpdateItem& item,
                        const ChildProcess::Options& options, const Completion& completion)
{
    const boost::shared_ptr<ScriptProcess> script(
        new ScriptProcess(io_service, path, info, item, options, completion));
    script->do_wait_for_lookups(std::chrono::steady_clock::now() + FENCE_WAIT);
}

ScriptProcess::ScriptProcess(boost::asio::io_service& io_service, const std::string& path,
                             const VelmoraUpdateInfo& info, const AutoUpdateItem& item,
                             const ChildProcess::Options& options, const Completion& completion)
    : io_service_(io_service), path_(path), info_(info), item_(item), options_(options),
      completion_(completion), fence_timer_(io_service)
{
    options_.own_group = true;
}

void ScriptProcess::do_wait_for_lookups(std::chrono::steady_clock::time_point until)
{
    if (LookupFence::idle() || std::chrono::steady_clock::now() >= until) {
        do_fork();
        return;
    }
    const boost::shared_ptr<ScriptProcess> self = shared_from_this();
    fence_timer_.expires_after(FENCE_LOOK);
    fence_timer_.async_wait([self, until](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted)
            self->do_wait_for_lookups(until);
    });
}

void ScriptProcess::do_fork()
{
    const boost::shared_ptr<ScriptProcess> self = shared_from_this();
    // The sink holds this object: only the child's follower keeps it.
    ChildProcess::Options options = options_;
    options.output_sink = [self](const char* bytes, std::size_t size) {
        self->on_output(bytes, size);
    };
    // The child's own copies.
    ChildProcess::fork(
        io_service_,
        [path = path_, info = info_, item = item_](int pipe) mutable {
            return run_in_child(pipe, path, info, item);
        },
        options, [self](const ChildProcess::Outcome& outcome) { self->on_end(outcome); });
}

void ScriptProcess::on_output(const char* bytes, std::size_t size)
{
    const boost::shared_ptr<ScriptProcess> self = shared_from_this();
    reader_.feed(bytes, size, [self](const ScriptRecord& record) { self->on_record(record); });
}

void ScriptProcess::on_record(const ScriptRecord& record)
{
    switch (record.kind) {
    case ScriptRecord::LINE:
        if (budget_.take(record.text.size()) && should_log(record.level))
            get_logger()->log(record.level, record.text);
        break;
    case ScriptRecord::LEFT_OUT:
        budget_.add_left_out(std::strtoul(record.text.c_str(), nullptr, 10));
        break;
    case ScriptRecord::SUCCEEDED:
        outcome_ = SUCCEEDED;
        break;
    case ScriptRecord::FAILED:
        outcome_ = FAILED;
        reason_ = record.text;
        break;
    }
}

void ScriptProcess::on_end(const ChildProcess::Outcome& outcome)
{
    if (budget_.left_out() > 0)
        log_warning("Update script logged more than ", ScriptLineBudget::LIMIT,
                    " bytes,lines left out:", budget_.left_out());
    const bool succeeded = report_end(outcome);
    Completion completion;
    completion.swap(completion_);
    completion(succeeded);
}

bool ScriptProcess::report_end(const ChildProcess::Outcome& outcome) const
{
    if (!outcome.started) {
        log_error("Execute lau script failed,no process could be made for it,script:",
                  outside(path_));
    } else if (outcome.timed_out) {
        log_error("Execute lau script failed,its process group still ran at the bound and was "
                  "ended,script:",
                  outside(path_));
    } else if (outcome_ == NONE || reader_.broken()) {
        log_error("Execute lau script failed,no outcome came from its process,exit status:",
                  outcome.exit_status, ",script:", outside(path_));
    } else if (outcome_ == FAILED) {
        log_script_failure(path_, reason_);
    }
    return outcome.started && !outcome.timed_out && outcome_ == SUCCEEDED && !reader_.broken();
}

} // namespace update
} // namespace orvantis
