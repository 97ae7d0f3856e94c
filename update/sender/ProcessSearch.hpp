#pragma once

#include "sender/ProcessFolder.hpp"
#include "sender/ProcessWalk.hpp"
#include "sender/ProgramFile.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>

namespace orvantis {
namespace update {

// The walk of /proc for the targets of several commands at once, in steps. Each process is
// dropped at the first step it fails, the cheap ones first: two looks by its number, at the
// owner of its folder and at its executable, pass the few processes that may run one of the
// programs. For those, every read goes through one descriptor of their folder: the owner and
// the users, the executable, the name it was started under and its command line, its
// descriptors (read in parts, across steps), then its users and executable again. The
// folder of a process found stays open, so that it can be read again when the command is
// decided. The walk ends early once every target is found. For a target not found, it tells
// the closest miss: a process that runs the program's file and holds a socket of the port
// but was started otherwise (how it was started, never the rest of its command line); else
// a process that holds such a socket and runs another executable, which a second pass over
// the processes' descriptors looks for; else a process of the program without such a
// socket; else none.
class ProcessSearch : public ProcessWalk {
public:
    explicit ProcessSearch(std::vector<Target> targets);
    ~ProcessSearch() override;

    bool walk_until(Clock::time_point deadline) override;
    const std::vector<Target>& targets() const override { return targets_; }
    bool confirm(std::size_t index, std::string& reason) override;

private:
    // What the walk keeps of a target: its program as read when the walk began, its sockets
    // in order, and the process found with its executable then.
    struct Search {
        ProgramFile program;
        bool readable = false;
        std::vector<ino_t> sockets;
        std::shared_ptr<ProcessFolder> process;
        FileIdentity executable{0, 0};
        // The closest misses seen: how a process that holds a socket and runs the file was
        // started, the executable of another process that holds a socket, and whether a
        // process runs the file without a socket.
        std::string started_as;
        std::string other_executable;
        bool runs_without_socket = false;
    };
    // A target that a visited process may serve: fully, or only as a miss (it runs the file
    // but was started otherwise, or in the second pass, it may hold a socket).
    struct Candidate {
        std::size_t target;
        bool runs_program;
    };
    // The process being read: its folder, the targets it may serve, its image, and the
    // sockets of those targets found among its descriptors.
    struct Visit {
        std::shared_ptr<ProcessFolder> folder;
        std::vector<Candidate> candidates;
        ProcessImage image;
        std::vector<std::pair<std::size_t, ino_t>> held;
    };

    // Reads the programs and opens /proc; false when there is nothing to walk.
    bool begin();
    // Begins the visit of the process of the folder name when it may serve a target.
    void begin_visit(const char* name);
    // In the second pass: begins the visit of the process of the folder name, of root or of
    // the daemon's user, for the sockets of the targets that look for their holder.
    void begin_holder_visit(const char* name);
    // Whether a target not found looks for the process that holds its socket, and whether
    // any does; the second pass begins when one does.
    bool looks_for_holder(std::size_t target) const;
    bool any_looks_for_holder() const;
    bool begin_second_pass();
    // Reads the visited process's descriptors until deadline; true once all are read.
    bool scan_descriptors(Clock::time_point deadline);
    // Reads the visited process's users and executable again, and keeps what it serves.
    void end_visit();
    // What a visited process's candidate that runs the file tells when it is not found.
    void note_miss(const Candidate& candidate, bool held);
    // Reads what a process must show to run one of programs, each part once however many
    // need it: its executable, and its command line or start name when one of them needs
    // it; false when the executable cannot be read.
    static bool read_image(const ProcessFolder& folder,
                           const std::vector<const ProgramFile*>& programs, ProcessImage& image);
    bool all_found() const;
    // Gives the targets not found their reasons; the walk has ended.
    void end();
    // The reason of a target not found: the closest miss seen.
    static std::string closest_miss(const Search& search);

    std::vector<Target> targets_;
    std::vector<Search> searches_;
    DIR* processes_;
    bool begun_;
    bool ended_;
    // The pass that looks for the holders of the sockets of the targets not found.
    bool second_pass_ = false;
    std::unique_ptr<Visit> visit_;
};

} // namespace update
} // namespace orvantis
