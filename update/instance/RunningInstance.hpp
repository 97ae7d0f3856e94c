#pragma once

#include "instance/InstanceEnd.hpp"
#include "instance/InstanceSearch.hpp"
#include "instance/ProgressTest.hpp"
#include "instance/ReceivingSocket.hpp"
#include "items/UpdateConfigure.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvantis {
namespace update {

// What a restart ends of the instance of an item's program that runs: the processes of the
// program (by the program rule's test) that hold the socket which takes the datagrams of the
// item's port at 127.0.0.1, and the daemon's own start of it. A program that answered the
// stop is given its time to end by itself; what still holds the port after it has agreed to
// stop is ended. Otherwise only an instance that the kernel shows hung is ended: no
// progress in two samples (ProgressTest), the first taken before any datagram of the
// restart goes to the program; when its socket's queue is full or drops datagrams, no
// progress in samples over a longer span, a sample every gap, until one shows progress or
// the span has passed. Processes are found by one walk of /proc in steps, waited
// for and signalled through pidfds (InstanceEnd); the daemon's own start is ended through
// its session as before (ChildProcess::end_session). Every wait is a timer or a descriptor
// of the I/O service. One object serves one restart, so nothing is signalled twice.
class RunningInstance : public boost::enable_shared_from_this<RunningInstance> {
public:
    typedef std::chrono::steady_clock Clock;
    typedef std::function<void()> Done;
    // Sends a probe to the program; answered is called if it answers.
    typedef std::function<void(const std::function<void()>& answered)> Prober;

    struct Settings {
        Settings();
        // How long a program that answered the stop has to end by itself (10 s).
        Clock::duration stop_end_wait;
        // The least time between the two samples of the progress test, and between the
        // samples that follow (3 s).
        Clock::duration sample_gap;
        // The span of samples without progress that proves a hang when the socket's queue is
        // full or drops datagrams (30 s): longer than a probe's sends take.
        Clock::duration full_span;
        // How processes are ended: SIGTERM, SIGKILL 5 s later, its end awaited 10 s.
        InstanceEnd::Settings ending;
        // Looks up the sockets that take a port's datagrams: the kernel's, by default.
        ReceivingSocket::Lookup lookup;
    };

    // The instance of item's program; own_port is the daemon's.
    RunningInstance(boost::asio::io_service& io_service, const Settings& settings,
                    const AutoUpdateItemPtr& item, unsigned short own_port, const Prober& prober);
    RunningInstance(const RunningInstance&) = delete;
    RunningInstance& operator=(const RunningInstance&) = delete;

    // Takes the first sample now: the socket that takes the port's datagrams, the processes
    // of the program that hold it, their progress, and a probe sent. done on a later turn.
    void take_first_sample(const Done& done);
    // The program answered the stop: waits up to stop_end_wait for it to end by itself, the
    // daemon's own start reaped and every process that held the port's socket at the answer
    // ended (on pidfds taken then). What still runs then is ended when may_end: the daemon's
    // own start through its session, the processes that still hold the socket through their
    // pidfds, without a test of a hang. done once that is over.
    void end_after_answer(bool may_end, const Done& done);
    // The program keeps its port although asked to stop, or started again: once the second
    // sample, sample_gap after the first, shows the instance hung, it is ended; else the log
    // says why nothing is. When the socket's queue is full or drops datagrams, samples follow
    // every sample_gap until one shows progress, or the last, full_span after the first,
    // none; meanwhile the log says once why nothing is ended yet. The daemon's own start is
    // left to the restart. done once over.
    void end_if_hung(const Done& done);
    // Whether a restart must start nothing now: processes of the instance are being ended,
    // or its samples go on.
    bool holds_starts() const { return ending_ || watching_; }
    // No done follows; what was signalled goes on being ended.
    void cancel();

private:
    // Walks /proc in steps for the processes of the program that hold one of sockets, then
    // calls found.
    void search(const std::vector<ino_t>& sockets, const Done& found);
    void do_search_step(const Done& found);
    void on_first_holders(const UdpSocketRow& socket, const Done& done);
    // The processes found, as the samples take them.
    std::vector<InstanceSearch::Holder> holders() const;
    // Takes a sample after the first, and ends the instance, or says why not, or waits for
    // the next sample.
    void on_sample(const Done& done);
    // The samples go on, the next one a gap after latest, at the latest full_span after the
    // first; why nothing is ended yet is logged once.
    void watch_on(const ProgressTest::Sample& latest, const std::string& why, const Done& done);
    void on_answer_holders(bool may_end);
    // One of the waits after the answer is over; the last ends them.
    void on_answer_part_ended();
    void on_stop_end_wait(bool may_end);
    // The part of the ending after the answer that waits is over; the last calls done.
    void on_end_part_done();
    // Ends targets without a test of a hang; warning begins the line logged first.
    void end_targets(std::vector<InstanceEnd::Target> targets, const std::string& warning,
                     const Done& done);
    // The holders that the daemon's own start's session does not reach: with own_group, the
    // process group of that start, whose end is its own.
    std::vector<InstanceEnd::Target> targets_outside(pid_t own_group) const;
    void nothing_ended(const std::string& why) const;
    // Calls done on a later turn, unless cancelled.
    void finish(const Done& done);

    boost::asio::io_service& io_service_;
    Settings settings_;
    AutoUpdateItemPtr item_;
    // The program and its port as the restart began.
    std::string path_;
    unsigned short port_;
    unsigned short own_port_;
    Prober prober_;
    boost::asio::steady_timer timer_;
    // The walk under way or last made, and the sockets of its port.
    std::unique_ptr<InstanceSearch> search_;
    std::vector<ino_t> sockets_;
    ProgramFile program_;
    // The processes found, with pidfds once taken.
    std::vector<InstanceEnd::Target> targets_;
    // What the first lookup found, the first sample, and whether its probe was answered.
    ReceivingSocket::Found first_found_;
    bool sampled_ = false;
    ProgressTest::Sample first_;
    std::shared_ptr<bool> answered_;
    // After the answer: the waits still under way, and the parts of the ending.
    std::size_t waiting_ = 0;
    std::size_t end_parts_ = 0;
    Done answer_done_;
    bool ending_ = false;
    // Whether the samples go on after the second.
    bool watching_ = false;
    bool cancelled_ = false;
};

} // namespace update
} // namespace orvantis
