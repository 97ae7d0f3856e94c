/*
 * Walks /proc in resumable steps, leaving what is read to the subclass's virtual methods.
 * walk_steps either continues the visit that visiting_ marks as unfinished or reads the next
 * directory entry. However the walk ends, finish releases the directory and then notifies the
 * subclass.
 */
#include "sender/ProcessStepWalk.hpp"

#include <cerrno>
#include <cstring>

namespace orvantis {
namespace update {

namespace {

bool is_process_number(const char* name)
{
    // A leading zero is refused: "42" passes, "0" and "042" do not.
    if (*name < '1' || *name > '9')
        return false;
    while (*name >= '0' && *name <= '9')
        ++name;
    return *name == '\0';
}

} // namespace

ProcessStepWalk::~ProcessStepWalk()
{
    if (processes_)
        ::closedir(processes_);
}

bool ProcessStepWalk::open_processes(std::string& reason)
{
    processes_ = ::opendir("/proc");
    if (processes_)
        return true;
    reason = std::string("processes unreadable:") + std::strerror(errno);
    return false;
}

bool ProcessStepWalk::walk_steps(Deadline deadline)
{
    if (ended_)
        return true;
    if (!begun_) {
        begun_ = true;
        if (!begin()) {
            finish();
            return true;
        }
    }
    for (bool first = true;; first = false) {
        if (visiting_) {
            if (!scan_descriptors(deadline))
                return false;
            visiting_ = false;
            end_visit();
            if (all_found())
                break;
        }
        // The first turn skips the clock, so a call whose deadline has already passed still
        // advances.
        if (!first && std::chrono::steady_clock::now() >= deadline)
            return false;
        const dirent* entry = ::readdir(processes_);
        // Asked at every end of the directory, so passes repeat until it returns false.
        if (!entry && another_pass()) {
            ::rewinddir(processes_);
            continue;
        }
        if (!entry)
            break;
        if (is_process_number(entry->d_name))
            visiting_ = begin_visit(entry->d_name);
    }
    finish();
    return true;
}

void ProcessStepWalk::finish()
{
    ended_ = true;
    visiting_ = false;
    if (processes_) {
        ::closedir(processes_);
        // Keeps the destructor from closing it again.
        processes_ = nullptr;
    }
    end();
}

} // namespace update
} // namespace orvantis
