#include "sender/ProcessSearch.hpp"

#include "util/TrustedExecutable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvantis {
namespace update {

ProcessSearch::ProcessSearch(std::vector<Target> targets)
    : targets_(std::move(targets)), searches_(targets_.size())
{
}

bool ProcessSearch::walk_until(Clock::time_point deadline)
{
    return walk_steps(deadline);
}

bool ProcessSearch::begin()
{
    bool any = false;
    for (std::size_t n = 0; n < targets_.size(); ++n) {
        Search& search = searches_[n];
        search.readable = search.program.read(targets_[n].program, targets_[n].reason);
        search.sockets = targets_[n].sockets;
        std::sort(search.sockets.begin(), search.sockets.end());
        any = any || search.readable;
    }
    if (!any)
        return false;
    std::string reason;
    if (!open_processes(reason)) {
        for (Target& target : targets_)
            target.reason = target.reason.empty() ? reason : target.reason;
        return false;
    }
    return true;
}

bool ProcessSearch::begin_visit(const char* name)
{
    // Two cheap looks by the process's number drop nearly every process. Neither is the
    // verdict: the process may be another by the time its folder is opened.
    const int processes = ProcessStepWalk::processes();
    struct stat info;
    if (::fstatat(processes, name, &info, 0) != 0 || !is_trusted_owner(info.st_uid))
        return false;
    const std::string executable = std::string(name) + "/exe";
    if (::fstatat(processes, executable.c_str(), &info, 0) != 0)
        return false;
    std::vector<std::size_t> candidates;
    for (std::size_t n = 0; n < targets_.size(); ++n)
        if (searches_[n].readable && !targets_[n].found &&
            searches_[n].program.may_be_run_by(FileIdentity::of(info)))
            candidates.push_back(n);
    if (candidates.empty())
        return false;

    const std::shared_ptr<ProcessFolder> folder = std::make_shared<ProcessFolder>(processes, name);
    if (!folder->valid() || !folder->runs_as_trusted_users())
        return false;
    std::vector<const ProgramFile*> programs;
    for (const std::size_t n : candidates)
        programs.push_back(&searches_[n].program);
    ProcessImage image;
    if (!folder->read_image(programs, image))
        return false;
    std::unique_ptr<Visit> visit(new Visit);
    for (const std::size_t n : candidates)
        if (searches_[n].program.run_by(image))
            visit->candidates.push_back(n);
    if (visit->candidates.empty())
        return false;
    visit->folder = folder;
    visit->executable = image.executable;
    visit_ = std::move(visit);
    return true;
}

bool ProcessSearch::scan_descriptors(Clock::time_point deadline)
{
    for (bool first = true;; first = false) {
        if (!first && Clock::now() >= deadline)
            return false;
        ino_t inode = 0;
        switch (visit_->folder->next_socket(deadline, inode)) {
        case ProcessFolder::PAUSED:
            return false;
        case ProcessFolder::END:
            return true;
        case ProcessFolder::SOCKET:
            break;
        }
        for (const std::size_t n : visit_->candidates) {
            const std::vector<ino_t>& sockets = searches_[n].sockets;
            const bool held = std::any_of(visit_->held.begin(), visit_->held.end(),
                                          [n](const auto& entry) { return entry.first == n; });
            if (!held && std::binary_search(sockets.begin(), sockets.end(), inode))
                visit_->held.emplace_back(n, inode);
        }
    }
}

void ProcessSearch::end_visit()
{
    const std::unique_ptr<Visit> visit = std::move(visit_);
    if (visit->held.empty())
        return;
    // The descriptors may have been read over several steps: the process must still be
    // the one that was read, not one that ran another program or changed its users since.
    struct stat info;
    std::string link;
    if (!visit->folder->runs_as_trusted_users() || !visit->folder->read_executable(info, link) ||
        FileIdentity::of(info) != visit->executable)
        return;
    for (const auto& entry : visit->held) {
        Target& target = targets_[entry.first];
        target.found = true;
        target.socket = entry.second;
        searches_[entry.first].process = visit->folder;
        searches_[entry.first].executable = visit->executable;
    }
}

bool ProcessSearch::all_found() const
{
    return std::all_of(targets_.begin(), targets_.end(),
                       [](const Target& target) { return target.found; });
}

void ProcessSearch::end()
{
    visit_.reset();
    for (std::size_t n = 0; n < targets_.size(); ++n)
        if (!targets_[n].found && searches_[n].readable)
            targets_[n].reason = "no process of the program";
}

bool ProcessSearch::confirm(std::size_t index, std::string& reason)
{
    const Search& search = searches_[index];
    ProcessImage image;
    if (!search.process || !search.process->runs_as_trusted_users() ||
        !search.process->read_image({&search.program}, image) || !search.program.run_by(image) ||
        image.executable != search.executable) {
        reason = "the program's process has changed";
        return false;
    }
    ProgramFile now;
    if (!now.read(targets_[index].program, reason) || !now.same_as(search.program)) {
        reason = "the program's file has changed";
        return false;
    }
    return true;
}

} // namespace update
} // namespace orvantis
