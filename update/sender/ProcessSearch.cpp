/*
 * Finds, in one walk over /proc shared by several targets, the process that runs each target's
 * program and holds one of its sockets. walk_until is to be called until it returns true; a
 * process not finished at the deadline stays in visit_ and is resumed first. begin_visit picks the
 * targets a process may serve, scan_descriptors collects their sockets, and end_visit records
 * finds and misses. A second pass gathers only text about other holders of the sockets. Afterwards
 * confirm repeats the checks on a process that was found.
 */
#include "sender/ProcessSearch.hpp"

#include "log/OutsideText.hpp"
#include "util/TrustedExecutable.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace orvantis {
namespace update {

namespace {

// Process folders are named by a number without a leading zero: "4711" passes, while "self", "12a"
// and "0" do not.
bool is_number(const char* name)
{
    if (*name < '1' || *name > '9')
        return false;
    while (*name >= '0' && *name <= '9')
        ++name;
    return *name == '\0';
}

// A word of a command line as a refusal shows it: cut as any text from outside, quoted with
// "&" before every quote and "&" in it, as the log writes paths.
std::string shown(const std::string& word)
{
    // The cut comes before the quoting, so it cannot part a quote from the "&" put before it. The
    // word a"b&c is shown as "a&"b&&c".
    const std::string cut = outside(word).text();
    std::string text = "\"";
    for (const char c : cut) {
        if (c == '"' || c == '&')
            text += '&';
        text += c;
    }
    return text + "\"";
}

// How a process was started, as far as the name rule looks: its first argument and, for a
// script, the one after it; never the rest, which may hold secrets.
std::string started_as(const ProcessImage& image, bool script)
{
    if (!script)
        return shown(image.start_name);
    const std::vector<std::string>& words = image.command_line;
    std::string text = shown(words.empty() ? std::string() : words[0]);
    if (words.size() > 1)
        text += " " + shown(words[1]);
    return text;
}

} // namespace

// The two vectors are matched by index. targets_ must stay declared before searches_, whose length
// is taken from it.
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
            // Finds and misses are recorded only when a visit ends, so this is the one place where
            // a pass can stop early.
            if (second_pass_ ? !any_looks_for_holder() : all_found())
                break;
        }
        // This check must stand before readdir: an entry read and then abandoned at the deadline
        // would be skipped, since the next call goes on after it.
        if (!first && Clock::now() >= deadline)
            return false;
        const dirent* entry = ::readdir(processes_);
        if (!entry) {
            // The end of the folder is met at most once in each pass: the first time it may be
            // rewound, the second time the walk is over.
            if (!second_pass_ && begin_second_pass())
                continue;
            break;
        }
        if (!is_number(entry->d_name))
            continue;
        if (second_pass_)
            begin_holder_visit(entry->d_name);
        else
            begin_visit(entry->d_name);
    }
    end();
    return true;
}

bool ProcessSearch::looks_for_holder(std::size_t target) const
{
    // A recorded start already describes a holder of the socket, and one other executable is
    // enough, so either settles the target. Without sockets there is nothing to look for.
    const Search& search = searches_[target];
    return !targets_[target].found && search.readable && !search.sockets.empty() &&
           search.started_as.empty() && search.other_executable.empty();
}

bool ProcessSearch::any_looks_for_holder() const
{
    for (std::size_t n = 0; n < targets_.size(); ++n)
        if (looks_for_holder(n))
            return true;
    return false;
}

bool ProcessSearch::begin_second_pass()
{
    if (!any_looks_for_holder())
        return false;
    second_pass_ = true;
    ::rewinddir(processes_);
    return true;
}

bool ProcessSearch::begin()
{
    bool any = false;
    for (std::size_t n = 0; n < targets_.size(); ++n) {
        Search& search = searches_[n];
        // A program that cannot be read keeps its own target out of both passes but does not stop
        // the search for the others.
        search.readable = search.program.read(targets_[n].program, targets_[n].reason);
        search.sockets = targets_[n].sockets;
        // scan_descriptors looks inodes up by binary search, which needs this order.
        std::sort(search.sockets.begin(), search.sockets.end());
        any = any || search.readable;
    }
    // This also covers an empty list of targets: /proc is then not opened at all.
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
    // One process may be a candidate for several targets. Those already found are left out, so
    // later processes have fewer to be compared with.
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
    // The visit is built aside and moved into visit_ only at the end, so every early return leaves
    // no visit and walk_until goes on to the next entry.
    std::unique_ptr<Visit> visit(new Visit);
    if (!read_image(*folder, programs, visit->image))
        return;
    const auto names_file = [&folder](const std::string& name, const FileIdentity& file) {
        return folder->names_file(name, file);
    };
    for (const std::size_t n : candidates) {
        const ProgramFile& program = searches_[n].program;
        // run_by is the full match. A process that passes only runs_file is kept as a miss; the
        // callback given to it resolves a relative name from this process's own working folder.
        if (program.run_by(visit->image))
            visit->candidates.push_back({n, true});
        else if (program.runs_file(visit->image, names_file))
            visit->candidates.push_back({n, false}); // a miss, for its refusal's text
    }
    if (visit->candidates.empty())
        return;
    visit->folder = folder;
    visit_ = std::move(visit);
}

void ProcessSearch::begin_holder_visit(const char* name)
{
    struct stat info;
    if (::fstatat(::dirfd(processes_), name, &info, 0) != 0 || !is_trusted_owner(info.st_uid))
        return;
    std::unique_ptr<Visit> visit(new Visit);
    // Here a process is a candidate for every target that still looks for a holder, whatever it
    // runs. The flag is false because this pass finds no target.
    for (std::size_t n = 0; n < targets_.size(); ++n)
        if (looks_for_holder(n))
            visit->candidates.push_back({n, false});
    if (visit->candidates.empty())
        return;
    visit->folder = std::make_shared<ProcessFolder>(::dirfd(processes_), name);
    // A kernel's thread has no executable, and holds no socket of a program.
    if (!visit->folder->valid() || !visit->folder->runs_as_trusted_users() ||
        !visit->folder->read_executable(info, visit->image.executable_link))
        return;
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
    // needs_start_name judges by the text of the link, so read_executable must have filled that in
    // before.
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
    // next_socket looks at one descriptor even after the deadline, so the first round needs no
    // clock. Later rounds do: with socket after socket, next_socket would return each time before
    // it looks at the deadline itself.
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
        for (const Candidate& candidate : visit_->candidates) {
            const std::size_t n = candidate.target;
            const std::vector<ino_t>& sockets = searches_[n].sockets;
            // One socket is enough for a target: the first match is kept and later ones are passed
            // over. An inode listed by two targets is recorded for both.
            const bool held = std::any_of(visit_->held.begin(), visit_->held.end(),
                                          [n](const auto& entry) { return entry.first == n; });
            if (!held && std::binary_search(sockets.begin(), sockets.end(), inode))
                visit_->held.emplace_back(n, inode);
        }
    }
}

void ProcessSearch::end_visit()
{
    // The link serves only as text for a reason, so the process is not checked again and no target
    // becomes found.
    if (second_pass_) {
        for (const auto& entry : visit_->held)
            searches_[entry.first].other_executable = shown(visit_->image.executable_link);
        return;
    }
    // The descriptors may have been read over several steps: the process must still be
    // the one that was read, not one that ran another program or changed its users since.
    struct stat info;
    std::string link;
    // The conditions stop at the first that fails, so a process without a matching socket costs no
    // further reads.
    const bool same = !visit_->held.empty() && visit_->folder->runs_as_trusted_users() &&
                      visit_->folder->read_executable(info, link) &&
                      FileIdentity::of(info) == visit_->image.executable;
    for (const Candidate& candidate : visit_->candidates) {
        const auto held = std::find_if(
            visit_->held.begin(), visit_->held.end(),
            [&candidate](const auto& entry) { return entry.first == candidate.target; });
        // A find needs both the full match and a socket. If a target has the sockets 11 and 12 and
        // a fully matching process holds 12, then 12 becomes the target's socket; without either
        // condition the process is only a miss.
        if (!candidate.runs_program || held == visit_->held.end()) {
            note_miss(candidate, held != visit_->held.end());
            continue;
        }
        // A process that changed during the scan is neither a find nor a miss, and the target
        // stays open for the processes after it.
        if (!same)
            continue;
        Target& target = targets_[candidate.target];
        target.found = true;
        target.socket = held->second;
        // Sharing the folder keeps its descriptor open after the visit is dropped; confirm reads
        // through it later.
        searches_[candidate.target].process = visit_->folder;
        searches_[candidate.target].executable = visit_->image.executable;
    }
}

void ProcessSearch::note_miss(const Candidate& candidate, bool held)
{
    Search& search = searches_[candidate.target];
    // The first recorded start is kept, so later processes started otherwise do not replace it.
    if (!held)
        search.runs_without_socket = true;
    else if (search.started_as.empty())
        search.started_as = started_as(visit_->image, search.program.is_script());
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
            targets_[n].reason = closest_miss(searches_[n]);
}

std::string ProcessSearch::closest_miss(const Search& search)
{
    // The misses are tried from the closest to the farthest, and the first one recorded gives the
    // text. A target with both a recorded start and a process without a socket is told only of the
    // start.
    if (!search.started_as.empty())
        return "the process on the port runs the program's file but was started as:" +
               search.started_as;
    if (!search.other_executable.empty())
        return "the process on the port runs another executable:" + search.other_executable;
    if (search.runs_without_socket)
        return "a process of the program holds no socket of the port";
    return "no process of the program";
}

bool ProcessSearch::confirm(std::size_t index, std::string& reason)
{
    // The index is not checked and must be one of targets(). A target that was not found has no
    // process, so the answer is false.
    const Search& search = searches_[index];
    ProcessImage image;
    // The reads go through the folder kept from the walk, so they fail once that process has
    // ended. One that has since started another executable differs from the identity stored at the
    // find.
    if (!search.process || !search.process->runs_as_trusted_users() ||
        !read_image(*search.process, {&search.program}, image) || !search.program.run_by(image) ||
        image.executable != search.executable) {
        reason = "the program's process has changed";
        return false;
    }
    // The program is read anew and compared with the copy from the start of the walk, so a file
    // replaced since then is noticed even while the old process runs on.
    ProgramFile now;
    if (!now.read(targets_[index].program, reason) || !now.same_as(search.program)) {
        reason = "the program's file has changed";
        return false;
    }
    return true;
}

} // namespace update
} // namespace orvantis
