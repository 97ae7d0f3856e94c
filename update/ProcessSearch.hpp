#pragma once

#include "ProgramFile.hpp"

#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// Finds, in one read of /proc, a process that runs a program and holds one of a port's
// sockets, and whose real and effective user are both root or the daemon's user. Each
// process is dropped at the first step it fails, the cheap ones first: two looks by its
// number, at the owner of its folder and at its executable, pass the few processes that
// may run the program; for those, every read goes through one descriptor of their folder,
// so that all of them are of the same process, never of another that took its number
// meanwhile: the folder's owner, the user ids, the executable (and, when the program asks,
// the command line and the auxiliary vector), and last the descriptors.
class ProcessSearch {
public:
    // Whether such a process of program runs; false with a reason when none does.
    static bool find(const ProgramFile& program, const std::vector<ino_t>& sockets,
                     std::string& reason);
    // Reads the program at path and finds such a process of it; false with a reason.
    static bool runs_program(const std::string& path, const std::vector<ino_t>& sockets,
                             std::string& reason);
};

} // namespace update
} // namespace orvantis
