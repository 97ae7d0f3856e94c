/*
 * Runs programs through two layers. The forms given an I/O service check the path and hand the
 * child to ChildProcess; start adds a check of the executable, a session of its own and the report
 * of the result. The waiting forms make a private I/O service, call the first layer on it and turn
 * it until the completion has come. stop and restart build on the waiting forms, while
 * system_execute goes round both layers and waits for its child directly.
 */
#include "util/ProcessUtil.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/RepeatedLines.hpp"
#include "log/StatusCodes.hpp"
#include "util/ChildSpawn.hpp"
#include "util/TrustedExecutable.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

#include <cstdio>
#include <system_error>
#include <thread>

namespace orvantis {
namespace {

// Shared, because a detached thread may still need the service after the waiting caller has
// returned.
typedef boost::shared_ptr<boost::asio::io_service> OwnService;

// The kind of the line of a start that failed.
const char* const START_FAILED = "execute start command:";

typedef boost::shared_ptr<RepeatedLines> LinesPtr;

// Logs the end of a start of path as the start's lines say and hands its result on.
void report_start(const std::string& path, const ChildProcess::Outcome& outcome,
                  const ProcessUtil::StartCompletion& completion, const LinesPtr& lines)
{
    const std::string command = "\"" + path + "\"";
    std::string output = outcome.output;
    log_info("execute start command:", outside(command), ",result:", outside(output));
    // The lines are reset only if this path has failed before, so ordinary successes leave the
    // folding alone.
    if (outcome.started) {
        // The program starts again: a failure after this one is told at once.
        if (lines && lines->has_had(path, START_FAILED))
            lines->reset(path);
        completion(VMR_CMD_EXEC_OK, output);
        return;
    }
    // A start that failed without output still gives its caller a text to show.
    if (output.empty())
        output = get_status_message(VMR_EXECUTE_SHELL_FAILED);
    if (allow_line(lines, LOG_ERROR, START_FAILED, path))
        log_error(START_FAILED, outside(command), ",failed:", outside(output));
    completion(VMR_EXECUTE_SHELL_FAILED, output);
}

// Runs the I/O service of a waiting caller until the completion has come; a child that
// it left running is then followed by a thread of its own.
void run_until_completed(const OwnService& io_service, const bool& completed,
                         const RunningChild& child)
{
    // One handler at a time, so the caller gets control back as soon as the completion has run,
    // even with more work queued. run_one gives 0 when no work is left, which also ends the loop.
    while (!completed && io_service->run_one()) {
    }
    if (!child.running())
        return;
    try {
        // The lambda's copy of the pointer keeps the service alive; the thread ends when run has
        // no more work.
        std::thread([io_service] { io_service->run(); }).detach();
    } catch (const std::system_error&) {
        // No thread could be made: the descriptors close, the child is left as it is.
    }
}

} // namespace

const char* const ProcessUtil::KILLALL = "/usr/bin/killall";

ProcessUtil::~ProcessUtil() {}

void ProcessUtil::execute(boost::asio::io_service& io_service, const std::string& program,
                          const std::vector<std::string>& args,
                          const ChildProcess::Options& options,
                          const ChildProcess::Completion& completion, RunningChild* left_running)
{
    // Cleared before the path is checked, so that a refused program does not leave the mark of an
    // earlier child.
    if (left_running)
        left_running->clear();
    if (program.empty() || program[0] != '/') {
        log_error("Not an absolute path, not run:", outside(program));
        // Posted, not called here: the completion never runs inside execute, whether the program
        // is refused or not.
        io_service.post([completion] { completion(ChildProcess::Outcome()); });
        return;
    }
    ChildProcess::run(io_service, program, args, options, completion,
                      left_running ? left_running->mark() : RunningChild::Flag());
}

void ProcessUtil::start(boost::asio::io_service& io_service, const std::string& path,
                        const StartCompletion& completion, RunningChild* left_running,
                        const ChildProcess::Options& options, const LinesPtr& lines)
{
    std::string reason;
    // Checked before anything is forked; a refusal takes the same report as a failed start, so the
    // completion gets 144 and its status text.
    if (!is_trusted_executable(path, reason)) {
        const char* const line = "Will not start, not safe to run:";
        if (allow_line(lines, LOG_ERROR, line, path))
            log_error(line, outside(reason));
        if (left_running)
            left_running->clear();
        // path, completion and lines are captured by value, since the caller's references may be
        // gone when the handler runs.
        io_service.post([path, completion, lines] {
            report_start(path, ChildProcess::Outcome(), completion, lines);
        });
        return;
    }
    // A program outlives the daemon: nothing of the daemon's end reaches it.
    ChildProcess::Options own_session = options;
    // These two override what the caller's options say. The leader of a new session leads a new
    // process group too, so no separate group is asked for.
    own_session.own_session = true;
    own_session.own_group = false;
    execute(
        io_service, path, std::vector<std::string>(), own_session,
        [path, completion, lines](const ChildProcess::Outcome& outcome) {
            report_start(path, outcome, completion, lines);
        },
        left_running);
}

bool ProcessUtil::execute(const std::string& program, const std::vector<std::string>& args,
                          std::string& output, int* exit_status, RunningChild* left_running)
{
    const OwnService io_service = boost::make_shared<boost::asio::io_service>();
    RunningChild own;
    // A mark is needed even when the caller wants none: run_until_completed asks it whether a
    // child is left to follow.
    RunningChild& child = left_running ? *left_running : own;
    ChildProcess::Outcome outcome;
    bool completed = false;
    // The lambda may refer to locals because this function turns the service itself and stays
    // until the completion has set them.
    execute(
        *io_service, program, args, ChildProcess::Options(),
        [&outcome, &completed](const ChildProcess::Outcome& got) {
            outcome = got;
            completed = true;
        },
        &child);
    run_until_completed(io_service, completed, child);
    // Set before the check below, so the caller gets a value from a failed run too.
    if (exit_status)
        *exit_status = outcome.exit_status;
    if (!outcome.started)
        return false;
    output += outcome.output;
    return true;
}

int ProcessUtil::start(const std::string& path, std::string& output, RunningChild* left_running)
{
    const OwnService io_service = boost::make_shared<boost::asio::io_service>();
    RunningChild own;
    RunningChild& child = left_running ? *left_running : own;
    // Stands as the result if the service runs out of work before a completion comes.
    int result = VMR_EXECUTE_SHELL_FAILED;
    bool completed = false;
    start(
        *io_service, path,
        [&result, &output, &completed](int code, const std::string& text) {
            result = code;
            // Appended on failure as well: output then holds the reason, unlike execute, which
            // leaves it untouched.
            output += text;
            completed = true;
        },
        &child);
    run_until_completed(io_service, completed, child);
    return result;
}

int ProcessUtil::start(const std::string& path)
{
    std::string output;
    return start(path, output);
}

int ProcessUtil::stop(const std::string& path, const std::string& killall)
{
    // killall matches by name, so "/opt/a/guard" becomes "guard" and programs of that name in
    // other folders are meant too.
    const std::string name = boost::filesystem::path(path).filename().string();
    const std::string command = "killall " + name;
    std::string output;
    // Success means that killall ran. Its exit status is not asked for, so finding no process to
    // stop still gives 0.
    if (execute(killall, std::vector<std::string>(1, name), output)) {
        log_info("execute stop command:", command, ",result:", output);
        return 0;
    }
    log_error("execute stop command:", command, ",failed:", output);
    return VMR_EXECUTE_SHELL_FAILED;
}

int ProcessUtil::restart(const std::string& path, const std::string& killall)
{
    // The result is ignored, so a program that was not running, or a killall that cannot be run,
    // does not prevent the start.
    stop(path, killall);
    return start(path);
}

int ProcessUtil::system_execute(const std::string& program, const char* suffix)
{
    const std::string path = suffix ? program + suffix : program;
    int result = -1;
    pid_t pid = -1;
    int exec_error = 0;
    // The wait happens only if a child was made. A wait that returns anything but pid puts result
    // back to -1, whatever it had written there.
    if (spawn_child(path, std::vector<std::string>(), nullptr, ChildGrouping::callers, pid,
                    exec_error) &&
        wait_for_child(pid, result, 0) != pid)
        result = -1;
    std::printf("System execute result:%d\n", result);
    // This is a wait status, not an exit code: on Linux a program that exits with 3 gives 768 (3 *
    // 256).
    return result;
}

} // namespace orvantis
