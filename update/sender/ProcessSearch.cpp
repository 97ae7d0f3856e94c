#include "sender/ProcessSearch.hpp"

#include "util/TrustedExecutable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvantis {
namespace update {

namespace {

bool is_number(const char* name)
{
    if (*name < '1' || *name > '9')
        return false;
    while (*name >= '0' && *name <= '9')
        ++name;
    return *name == '\0';
}

} // namespace

ProcessSearch::ProcessSearch(std::vector<Target> targets)
    : targets_(std::move(targets)), searches_(targets_.size()), processes_(nullptr), begun_(false),
      ended_(false)
{
}

ProcessSearch::~ProcessSearch()
{
    if (processes_)
        ::closedir(processes_);
}

bool ProcessSearch::walk_until(Clock::time_point deadline)
{
    if (ended_)
        return true;
    if (!begun_) {
        begun_ = true;
        if (!begin()) {
            end();
            return true;
        }
    }
    // One process or descriptor at least, whatever the time: every step makes progress.
    for (bool first = true;; first = false) {
        if (visit_) {
            if (!scan_descriptors(deadline))
                return false;
            end_visit();
            visit_.reset();
            if (all_found())
                break;
        }
        if (!first && Clock::now() >= deadline)
            return false;
        const dirent* entry = ::readdir(processes_);
        if (!entry)
            break;
        if (is_number(entry->d_name))
            begin_visit(entry->d_name);
    }
    end();
    return true;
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
    processes_ = ::opendir("/proc");
    if (!processes_) {
        const std::string reason = std::string("processes unreadable:") + std::strerror(errno);
        for (Target& target : targets_)
            target.reason = target.reason.empty() ? reason : target.reason;
        return false;
    }
    return true;
}

void ProcessSearch::begin_visit(const char* name)
{
    // Two cheap looks by the process's number drop nearly every process. Neither is the
    // verdict: the process may be another by the time its folder is opened.
    const int processes = ::dirfd(processes_);
    struct stat info;
    if (::fstatat(processes, name, &info, 0) != 0 || !is_trusted_owner(info.st_uid))
        return;
    const std::string executable = std::string(name) + "/exe";
    if (::fstatat(processes, executable.c_str(), &info, 0) != 0)
        return;
    std::vector<std::size_t> candidates;
    for (std::size_t n = 0; n < targets_.size(); ++n)
        if (searches_[n].readable && !targets_[n].found &&
            searches_[n].program.may_be_run_by(FileIdentity::of(info)))
            candidates.push_back(n);
    if (candidates.empty())
        return;

    const std::shared_ptr<ProcessFolder> folder = std::make_shared<ProcessFolder>(processes, name);
    if (!folder->valid() || !folder->runs_as_trusted_users())
        return;
    std::vector<const ProgramFile*> programs;
    for (const std::size_t n : candidates)
        programs.push_back(&searches_[n].program);
    ProcessImage image;
    if (!read_image(*folder, programs, image))
        return;
    std::unique_ptr<Visit> visit(new Visit);
    for (const std::size_t n : candidates)
        if (searches_[n].program.run_by(image))
            visit->candidates.push_back(n);
    if (visit->candidates.empty())
        return;
    visit->folder = folder;
    visit->executable = image.executable;
    visit_ = std::move(visit);
}

bool ProcessSearch::read_image(const ProcessFolder& folder,
                               const std::vector<const ProgramFile*>& programs, ProcessImage& image)
{
    struct stat info;
    if (!folder.read_executable(info, image.executable_link))
        return false;
    image.executable = FileIdentity::of(info);
    const bool scripts =
        std::any_of(programs.begin(), programs.end(),
                    [](const ProgramFile* program) { return program->is_script(); });
    const bool start_name =
        std::any_of(programs.begin(), programs.end(), [&](const ProgramFile* program) {
            return program->needs_start_name(image.executable_link);
        });
    // A command line that cannot be read leaves it empty, which runs no script.
    if (scripts)
        folder.read_command_line(image.command_line);
    if (start_name)
        folder.read_start_name(info.st_mode, image);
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
    if (visit_->held.empty())
        return;
    // The descriptors may have been read over several steps: the process must still be
    // the one that was read, not one that ran another program or changed its users since.
    struct stat info;
    std::string link;
    if (!visit_->folder->runs_as_trusted_users() || !visit_->folder->read_executable(info, link) ||
        FileIdentity::of(info) != visit_->executable)
        return;
    for (const auto& entry : visit_->held) {
        Target& target = targets_[entry.first];
        target.found = true;
        target.socket = entry.second;
        searches_[entry.first].process = visit_->folder;
        searches_[entry.first].executable = visit_->executable;
    }
}

bool ProcessSearch::all_found() const
{
    return std::all_of(targets_.begin(), targets_.end(),
                       [](const Target& target) { return target.found; });
}

void ProcessSearch::end()
{
    ended_ = true;
    visit_.reset();
    if (processes_) {
        ::closedir(processes_);
        processes_ = nullptr;
    }
    for (std::size_t n = 0; n < targets_.size(); ++n)
        if (!targets_[n].found && searches_[n].readable)
            targets_[n].reason = "no process of the program";
}

bool ProcessSearch::confirm(std::size_t index, std::string& reason)
{
    const Search& search = searches_[index];
    ProcessImage image;
    if (!search.process || !search.process->runs_as_trusted_users() ||
        !read_image(*search.process, {&search.program}, image) || !search.program.run_by(image) ||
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
