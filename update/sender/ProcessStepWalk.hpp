#pragma once

#include <chrono>
#include <string>

#include <dirent.h>

namespace orvantis {
namespace update {

// A walk of /proc made in steps, each until a deadline: one process is visited at a time,
// and a visit may read the process's descriptors over several steps. Each step makes
// progress, one process or descriptor at least, whatever the time. What a visit reads is
// the subclass's.
class ProcessStepWalk {
public:
    typedef std::chrono::steady_clock::time_point Deadline;

    virtual ~ProcessStepWalk();

protected:
    ProcessStepWalk() = default;
    ProcessStepWalk(const ProcessStepWalk&) = delete;
    ProcessStepWalk& operator=(const ProcessStepWalk&) = delete;

    // Walks on until deadline (give or take one read); true once the walk has ended.
    bool walk_steps(Deadline deadline);
    // Opens /proc for the walk; false with the reason when it cannot be read.
    bool open_processes(std::string& reason);
    // The descriptor of /proc while the walk runs.
    int processes() const { return ::dirfd(processes_); }

    // Reads what the walk needs and opens /proc; false when there is nothing to walk.
    virtual bool begin() = 0;
    // Begins the visit of the process of the folder name (a number); false when it is
    // dropped at once.
    virtual bool begin_visit(const char* name) = 0;
    // Reads the visited process's descriptors until deadline; true once all are read.
    virtual bool scan_descriptors(Deadline deadline) = 0;
    // Ends the visit whose descriptors have been read, and drops it.
    virtual void end_visit() = 0;
    // Whether the walk has found all it looks for and may end before the last process.
    virtual bool all_found() const { return false; }
    // After the last process: whether the walk goes over the processes once more.
    virtual bool another_pass() { return false; }
    // The walk has ended: /proc is closed, and a visit under way dropped.
    virtual void end() = 0;

private:
    void finish();

    DIR* processes_ = nullptr;
    bool begun_ = false;
    bool ended_ = false;
    bool visiting_ = false;
};

} // namespace update
} // namespace orvantis
