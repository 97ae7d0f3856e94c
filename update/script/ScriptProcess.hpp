#pragma once

#include "model/AutoUpdateItem.hpp"
#include "model/VelmoraUpdateInfo.hpp"
#include "script/ScriptLineBudget.hpp"
#include "script/ScriptRecordReader.hpp"
#include "util/ChildProcess.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>

#include <chrono>
#include <string>

namespace orvantis {
namespace update {

// The update script of a package, run in a child process of its own: the daemon forked
// (no exec) into a process group of its own and followed on the I/O service as a shell
// script is (ChildProcess: past the bound SIGTERM to the group, SIGKILL after the kill
// wait; SIGTERM when the I/O service goes). The child runs the script as
// run_update_script does, its HTTP requests on an I/O service of its own, and touches
// nothing of the daemon's; what it logs and its outcome come back over its pipe, and the
// daemon writes those lines as they come (as much as a ScriptLineBudget lets through). So
// the script never holds the daemon's loop, and its memory is the child's. The fork waits
// until no host-name lookup of another thread is under way (LookupFence), at most
// FENCE_WAIT.
class ScriptProcess : public boost::enable_shared_from_this<ScriptProcess> {
public:
    // Whether the script ran to its end; its failure is logged before.
    typedef boost::function<void(bool succeeded)> Completion;

    // Runs the script at path over copies of info and item as options say (own_group is
    // set here); completion comes once, on a later turn, when its group has ended or the
    // bound has passed.
    static void run(boost::asio::io_service& io_service, const std::string& path,
                    const VelmoraUpdateInfo& info, const AutoUpdateItem& item,
                    const ChildProcess::Options& options, const Completion& completion);
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    // The longest wait for the lookups under way before the fork, and the pace of its looks.
    static constexpr std::chrono::seconds FENCE_WAIT{30};
    static constexpr std::chrono::milliseconds FENCE_LOOK{10};

private:
    // What came last from the child.
    enum Outcome { NONE, SUCCEEDED, FAILED };

    ScriptProcess(boost::asio::io_service& io_service, const std::string& path,
                  const VelmoraUpdateInfo& info, const AutoUpdateItem& item,
                  const ChildProcess::Options& options, const Completion& completion);

    // Forks once no lookup is under way, or once the fence's wait has passed.
    void do_wait_for_lookups(std::chrono::steady_clock::time_point until);
    // Forks the child and follows it.
    void do_fork();
    void on_output(const char* bytes, std::size_t size);
    void on_record(const ScriptRecord& record);
    void on_end(const ChildProcess::Outcome& outcome);
    // Logs why the script failed, when it did; whether it succeeded.
    bool report_end(const ChildProcess::Outcome& outcome) const;

    boost::asio::io_service& io_service_;
    std::string path_;
    // What the child runs over: copies of its own.
    VelmoraUpdateInfo info_;
    AutoUpdateItem item_;
    ChildProcess::Options options_;
    Completion completion_;
    // The looks at the lookups under way before the fork.
    boost::asio::steady_timer fence_timer_;
    ScriptRecordReader reader_;
    // The lines written so far.
    ScriptLineBudget budget_;
    Outcome outcome_ = NONE;
    // The reason of a failure.
    std::string reason_;
};

} // namespace update
} // namespace orvantis
