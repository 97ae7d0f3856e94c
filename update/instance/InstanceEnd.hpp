#pragma once

#include "instance/InstanceSearch.hpp"
#include "sender/ProgramFile.hpp"
#include "util/PidFd.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// Ends the processes of an instance of a program through pidfds, never by their numbers.
// Each is checked again once its pidfd is held: the same users, root's or the daemon's; its
// executable the program's file (device and inode, not replaced) by the program rule's
// test, the file at the path still the one read; not stopped, traced or frozen; not the
// daemon nor process 1; and one of the instance's sockets among its descriptors (read in
// steps). One that has ended meanwhile, or no longer holds such a socket, is let go; any
// other that fails, or whose pidfd cannot be had or used, keeps every one of them from
// being signalled, and the report says why. Then all get SIGTERM, and SIGKILL after the
// kill wait those that still run, through the same pidfds; the end comes once every pidfd
// shows its process ended, or when the wait after SIGKILL has passed. Nothing is signalled
// twice. The steps run on the I/O service, the waits are its timers and descriptors.
class InstanceEnd : public boost::enable_shared_from_this<InstanceEnd> {
public:
    typedef std::chrono::steady_clock Clock;

    struct Settings {
        Settings();
        // From SIGTERM to SIGKILL (5 s).
        Clock::duration kill_wait;
        // The longest wait for the end after SIGKILL (10 s).
        Clock::duration killed_wait;
        // The longest step of a look at a process's descriptors (5 ms).
        Clock::duration step;
    };
    // One process to end, as the search found it, with its pidfd when one was taken then.
    struct Target {
        InstanceSearch::Holder holder;
        std::shared_ptr<PidFd> pidfd;
    };
    // What was done.
    struct Report {
        // Those that got SIGTERM, and those of them that outlived SIGKILL.
        std::vector<pid_t> signalled;
        std::vector<pid_t> survivors;
        // Why none was signalled when one could not be; empty otherwise.
        std::string refusal;
    };
    typedef std::function<void(const Report& report)> Done;

    // Ends targets, the processes of program (read from path when they were found) that
    // hold one of sockets; warning begins the line logged before the first signal, which
    // names the program and the processes. done comes once, on a later turn.
    static void run(boost::asio::io_service& io_service, const std::string& path,
                    const ProgramFile& program, const std::vector<ino_t>& sockets,
                    std::vector<Target> targets, const Settings& settings,
                    const std::string& warning, const Done& done);

    // The numbers of targets, for the log.
    static std::string process_list(const std::vector<Target>& targets);

    InstanceEnd(const InstanceEnd&) = delete;
    InstanceEnd& operator=(const InstanceEnd&) = delete;

private:
    InstanceEnd(boost::asio::io_service& io_service, const std::string& path,
                const ProgramFile& program, const std::vector<ino_t>& sockets,
                std::vector<Target> targets, const Settings& settings, const std::string& warning,
                const Done& done);

    // Checks the next targets until a step's deadline, then posts the next step.
    void do_check();
    // Checks the target numbered checking_, but for its descriptors: true when it may be
    // signalled, false when it is let go; refusal_ when nothing may be.
    bool check_target();
    // Looks further among the target's descriptors; true once the look has ended.
    bool scan_target(Clock::time_point deadline);
    // Sends SIGTERM to every target kept, and waits for their ends.
    void do_terminate();
    void on_ended(std::size_t index);
    void on_kill_wait(const boost::system::error_code& error);
    void on_killed_wait(const boost::system::error_code& error);
    void finish();

    boost::asio::io_service& io_service_;
    std::string path_;
    ProgramFile program_;
    std::vector<ino_t> sockets_;
    std::vector<Target> targets_;
    Settings settings_;
    std::string warning_;
    Done done_;
    boost::asio::steady_timer timer_;
    // The target checked now, and its descriptors being looked at.
    std::size_t checking_ = 0;
    std::unique_ptr<ProcessFolder> descriptors_;
    bool holds_socket_ = false;
    // The targets kept to be signalled, and which of them have ended.
    std::vector<std::size_t> kept_;
    std::vector<bool> ended_;
    // The targets signalled that have not ended yet.
    std::size_t running_ = 0;
    bool finished_ = false;
    Report report_;
};

} // namespace update
} // namespace orvantis
