#pragma once

#include <cstddef>
#include <string>

#include <linux/prctl.h>

namespace orvantis {

// The command line that a process forked from the daemon shows in place of the daemon's
// (in ps, pgrep -f, /proc/<pid>/cmdline), so that it is not taken for one more daemon. The
// text (its arguments joined by NULs) is made, and the layout of this process's memory
// read, before the fork. In the forked process, show writes the text over the area of the
// arguments when it fits there; else points the command line at the text itself
// (PR_SET_MM_MAP, which needs no privilege); else writes the short text (one argument)
// over the area of the arguments and of the environment that follows them, which that
// process no longer reads, as much of it as fits.
class ProcessTitle {
public:
    // Shows nothing.
    ProcessTitle() = default;
    // text, or short_text where text cannot be shown; reads where the arguments lie.
    ProcessTitle(const std::string& text, const std::string& short_text);

    // In the forked process, async-signal-safe calls only: shows the text; false when
    // nothing of it could be shown.
    bool show() const;
    // The bytes that the area of the arguments holds, their last NUL included, and with
    // the environment after them; 0 when it could not be found.
    std::size_t argument_room() const { return argument_room_; }
    std::size_t room() const { return room_; }

private:
    // Points the command line at text_; false, with nothing changed, when it may not.
    bool point_at_text() const;
    // Writes text into the area's first room bytes, as much as fits, the rest NUL.
    void write_over_area(const std::string& text, std::size_t room) const;

    std::string text_;
    std::string short_text_;
    char* area_ = nullptr;
    std::size_t argument_room_ = 0;
    std::size_t room_ = 0;
    // The layout of the memory as the kernel gave it, but for the program break and the
    // command line, which show fills in.
    prctl_mm_map map_ = {};
};

} // namespace orvantis
