#include "instance/InstanceSearch.hpp"

#include "util/TrustedExecutable.hpp"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvantis {
namespace update {

InstanceSearch::InstanceSearch(const std::string& path, std::vector<ino_t> sockets)
    : path_(path), sockets_(std::move(sockets))
{
    std::sort(sockets_.begin(), sockets_.end());
}

bool InstanceSearch::begin()
{
    return !sockets_.empty() && program_.read(path_, reason_) && open_processes(reason_);
}

bool InstanceSearch::begin_visit(const char* name)
{
    // Two cheap looks by the process's number drop nearly every process. Neither is the
    // verdict: the process may be another by the time its folder is opened.
    const int processes = ProcessStepWalk::processes();
    struct stat info;
    if (::fstatat(processes, name, &info, 0) != 0 || !is_trusted_owner(info.st_uid))
        return false;
    const std::string executable = std::string(name) + "/exe";
    if (::fstatat(processes, executable.c_str(), &info, 0) != 0 ||
        !program_.may_be_run_by(FileIdentity::of(info)))
        return false;

    std::unique_ptr<Visit> visit(new Visit);
    Holder& holder = visit->holder;
    holder.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    holder.folder = std::make_shared<ProcessFolder>(processes, name);
    ProcessImage image;
    if (!holder.folder->valid() || !holder.folder->runs_as_trusted_users() ||
        !holder.folder->read_users(holder.real, holder.effective) ||
        !holder.folder->read_image({&program_}, image) || !program_.run_by(image))
        return false;
    holder.executable = image.executable;
    visit_ = std::move(visit);
    return true;
}

bool InstanceSearch::scan_descriptors(Clock::time_point deadline)
{
    ino_t inode = 0;
    const ProcessFolder::Scan scan = visit_->holder.folder->find_socket(deadline, sockets_, inode);
    if (scan == ProcessFolder::SOCKET) {
        visit_->held = true;
        visit_->holder.socket = inode;
    }
    return scan != ProcessFolder::PAUSED;
}

void InstanceSearch::end_visit()
{
    const std::unique_ptr<Visit> visit = std::move(visit_);
    if (!visit->held)
        return;
    // The descriptors may have been read over several steps: the process must still be the
    // one that was read, not one that ran another program or changed its users since.
    Holder& holder = visit->holder;
    uid_t real = 0, effective = 0;
    struct stat info;
    std::string link;
    if (!holder.folder->read_users(real, effective) || real != holder.real ||
        effective != holder.effective || !holder.folder->read_executable(info, link) ||
        FileIdentity::of(info) != holder.executable)
        return;
    holders_.push_back(holder);
}

void InstanceSearch::end()
{
    visit_.reset();
}

} // namespace update
} // namespace orvantis
