// The installation of a downloaded package: unpack into "temp", stop the program (level
// bit 0x01), copy (0x02), the Lua script (0x04), the shell script (0x08), start the
// program again, clean up. A step that fails ends the update with 141: the steps after it
// are skipped, and a program that was stopped is started all the same. Both scripts run
// in a process group of their own (the Lua script in the daemon forked, ScriptProcess),
// followed on the I/O service for at most Settings::script_bound: nothing after a script
// begins before its whole group has ended.
#include "item/AutoUpdateService.hpp"

#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"
#include "package/CUnzipper.hpp"
#include "package/WorkFiles.hpp"
#include "script/ScriptProcess.hpp"
#include "util/FileUtil.hpp"
#include "util/PathJoin.hpp"
#include "util/ProcessUtil.hpp"
#include "util/StringUtil.hpp"
#include "util/TrustedExecutable.hpp"

#include <malloc.h>

namespace orvantis {
namespace update {

namespace {

// Attempts of the copy; a failed one is tried again after Settings::copy_retry_wait.
const int COPY_ATTEMPTS = 6;
// Runs the package's shell script.
const char* const SYSTEM_SHELL = "/bin/sh";

// Scripts run by name, as the daemon's user: as for the programs it starts, nobody else may
// be able to change the script or a folder on its way (and so replace it after unpacking).
bool safe_to_run(const std::string& script)
{
    std::string reason;
    if (is_trusted_executable(script, reason))
        return true;
    log_error("Will not run, not safe to run:", outside(reason));
    return false;
}

} // namespace

void AutoUpdateService::unpack_update(const UpdateRunPtr& run)
{
    const VelmoraUpdateInfo& info = *run->info;
    state_ = VMR_SV_DL_UNZIPPING;
    if (!unzip_archive(info.download_file, descriptor_path(run->temp), false)) {
        log_error("Auto update failed,due to unzip failed:", outside(info.download_file));
        fail_update(run);
        return;
    }
    log_info("Unzip success to:", outside(info.temp_dir));
    state_ = VMR_SV_DL_UPDATING;
    if (info.level & VMR_UL_SERVICEUP)
        log_error("Not support VMR_UL_SERVICEUP yet!");
    if (info.level & VMR_UL_RESTART) {
        // Whatever the program answers, or when it does not, the update goes on; one that
        // answered has its time to end before the copy, and for a guarded program, whose
        // restart follows, what still holds its port then is ended.
        run->program_stopped = true;
        boost::shared_ptr<AutoUpdateService> self = shared_from_this();
        stop_service_and_wait([self, run](int stop_state) {
            if (stop_state != VMR_CMD_EXEC_OK || self->cancelled_) {
                self->apply_update(run);
                return;
            }
            self->stopped_instance_ = self->running_instance();
            self->stopped_instance_->end_after_answer(self->guarded(),
                                                      [self, run] { self->apply_update(run); });
        });
        return;
    }
    apply_update(run);
}

void AutoUpdateService::apply_update(const UpdateRunPtr& run)
{
    if (cancelled_) {
        end_update(run);
        return;
    }
    copy_update_files(run, 1);
}

void AutoUpdateService::copy_update_files(const UpdateRunPtr& run, int attempt)
{
    const VelmoraUpdateInfo& info = *run->info;
    if (!(info.level & VMR_UL_COPYFILES)) {
        run_update_scripts(run);
        return;
    }
    // Checked again: the folder may have changed during the stop wait or the last attempt.
    if (!is_still_program_folder(info.program_dir, run->program)) {
        fail_update(run);
        return;
    }
    if (copy_directory_into(descriptor_path(run->temp), run->program.get(), info.program_dir)) {
        log_info("Copy success from:", outside(info.temp_dir), ",to:", outside(info.program_dir));
        run_update_scripts(run);
        return;
    }
    if (attempt >= COPY_ATTEMPTS) {
        log_error("Copy failed from:", outside(info.temp_dir), ",to:", outside(info.program_dir));
        fail_update(run);
        return;
    }
    // The daemon goes on serving during the wait.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    arm(settings_.copy_retry_wait, [self, run, attempt](const boost::system::error_code&) {
        if (self->cancelled_)
            self->end_update(run);
        else
            self->copy_update_files(run, attempt + 1);
    });
}

void AutoUpdateService::run_update_scripts(const UpdateRunPtr& run)
{
    if (run->info->level & VMR_UL_LUASCRIPT) {
        execute_update_lua(run);
        return;
    }
    run_update_shell(run);
}

void AutoUpdateService::execute_update_lua(const UpdateRunPtr& run)
{
    const std::string script = join_path(run->info->temp_dir, "update.lua.bin");
    if (!safe_to_run(script)) {
        on_update_lua_end(run, false);
        return;
    }
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    ScriptProcess::run(io_service_, script, *run->info, *item_, script_options(),
                       [self, run](bool succeeded) { self->on_update_lua_end(run, succeeded); });
}

void AutoUpdateService::on_update_lua_end(const UpdateRunPtr& run, bool succeeded)
{
    if (!succeeded) {
        log_error("Execute lau script failed:", "update.lua.bin");
        fail_update(run);
        return;
    }
    run_update_shell(run);
}

void AutoUpdateService::run_update_shell(const UpdateRunPtr& run)
{
    if (cancelled_ || !(run->info->level & VMR_UL_SHELLSCRIPT)) {
        end_update(run);
        return;
    }
    execute_update_shell(run);
}

ChildProcess::Options AutoUpdateService::script_options() const
{
    ChildProcess::Options options;
    options.own_group = true;
    options.bound = settings_.script_bound;
    options.kill_wait = settings_.script_kill_wait;
    return options;
}

void AutoUpdateService::execute_update_shell(const UpdateRunPtr& run)
{
    const std::string script = format_text("%s/update.shell.bin", run->info->temp_dir.c_str());
    if (!safe_to_run(script)) {
        fail_update(run);
        return;
    }
    // In a group of its own, so that whatever it left running is waited for, or ended
    // with it past the bound.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    ProcessUtil::execute(io_service_, SYSTEM_SHELL, {script}, script_options(),
                         [self, run, script](const ChildProcess::Outcome& outcome) {
                             self->on_update_shell_end(run, script, outcome);
                         });
}

void AutoUpdateService::on_update_shell_end(const UpdateRunPtr& run, const std::string& script,
                                            const ChildProcess::Outcome& outcome)
{
    log_info("execute shell:", outside(script), ",result:", outside(outcome.output));
    if (!outcome.started) {
        log_error("execute shell failed:", outside(outcome.output));
        fail_update(run);
    } else if (outcome.timed_out) {
        log_error("execute shell failed,its process group still ran at the bound and was ended,"
                  "script:",
                  outside(script));
        fail_update(run);
    } else if (outcome.exit_status != 0) {
        log_error("execute shell failed,exit status:", outcome.exit_status,
                  ",script:", outside(script));
        fail_update(run);
    } else {
        end_update(run);
    }
}

void AutoUpdateService::fail_update(const UpdateRunPtr& run)
{
    run->failed = true;
    end_update(run);
}

void AutoUpdateService::end_update(const UpdateRunPtr& run)
{
    const bool applied = state_ == VMR_SV_DL_UPDATING;
    const bool restart = run->program_stopped && !cancelled_;
    if (restart && !guarded()) {
        log_warning("Will not restart service due to NO guard the service:", outside(item_->host));
        start_stopped_program(run, applied);
        return;
    }
    if (restart)
        get_host_service_executable(settings_.restart_polls);
    finish_update(run, applied, restart);
}

void AutoUpdateService::start_stopped_program(const UpdateRunPtr& run, bool applied)
{
    // Not guarded, so started once: it was running before the update stopped it. The
    // update is under way until the start has ended.
    boost::shared_ptr<AutoUpdateService> self = shared_from_this();
    settings_.start_program(
        io_service_, item_->host, item_->last_start,
        [self, run, applied](int result, const std::string& output) {
            const std::string& host = self->item_->host;
            if (result != VMR_CMD_EXEC_OK && output.find("Already running.") == std::string::npos)
                log_error("Start failed for:", outside(host), ",result:", outside(output));
            else
                log_info("Started the service once after the update:", outside(host));
            self->finish_update(run, applied, false);
        });
}

void AutoUpdateService::finish_update(const UpdateRunPtr& run, bool applied, bool restarting)
{
    if (applied && (run->info->level & VMR_UL_SERVICEUP))
        log_error("Not support yet!");
    if (!restarting)
        state_ = run->failed ? VMR_AUTO_UPDATE_FAILED : VMR_CMD_EXEC_OK;
    cleanup_update(run, restarting);
}

void AutoUpdateService::cleanup_update(const UpdateRunPtr& run, bool restarting)
{
    const VelmoraUpdateInfo& info = *run->info;
    // Through the folders opened at the start: a name that leads elsewhere by now is
    // never followed.
    if (run->temp.valid())
        remove_unpacked_files(run->temp, info.temp_dir);
    if (run->program.valid() && !info.download_file.empty())
        remove_download_file(run->program.get(), info.download_file, run->download);
    run->download.reset();
    run->temp.reset();
    run->program.reset();
    guard_elapsed_ = 0;
    run->folder.reset();
    // The download, the unpacking and the copy freed some hundred kilobytes in small
    // blocks, which the allocator keeps for the next use: an update comes seldom, so the
    // pages go back to the system now.
    ::malloc_trim(0);
    // After a restart its end sends the next probe.
    if (!restarting)
        schedule_next();
}

} // namespace update
} // namespace orvantis
