#pragma once

#include "util/FileIdentity.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvantis {
namespace update {

// What a process of a program looks like.
struct ProcessImage {
    // The file the process runs, and the text of its /proc link.
    FileIdentity executable;
    std::string executable_link;
    // Its arguments, the first included; read only for a script.
    std::vector<std::string> command_line;
    // The name it was started under (its first argument, whole), and whether that name may
    // count; read only for a binary whose executable's name is not the program's.
    std::string start_name{};
    bool start_name_counts = false;
};

// A program that a guarded program's command names, as the daemon would start it: the
// file at a clean absolute path and, for a script, the interpreter that its "#!" line
// names and the words that the system puts before the script's own arguments. It tells
// whether a process runs that program: a binary by its file and its name, which picks the
// applet of a multi-call binary, the name of its executable or the one it was started
// under, as through a link to a versioned file; a script by its interpreter and its
// command line.
class ProgramFile {
public:
    ProgramFile();

    // Whether path is absolute, holds no NUL byte and has no empty, "." or ".." names;
    // reason when not.
    static bool is_clean_path(const std::string& path, std::string& reason);
    // Reads the program at path; false with a reason when the path is not clean, lies
    // under /proc, does not lead to a regular file, is the daemon's own executable, or is
    // a script whose interpreter cannot be found.
    bool read(const std::string& path, std::string& reason);

    // Whether a process whose executable is exe may run the program; cheap, asked first.
    bool may_be_run_by(const FileIdentity& exe) const;
    // Whether run_by needs the process's command line.
    bool is_script() const { return script_; }
    // The program's own file.
    const FileIdentity& file() const { return file_; }
    // Whether a process runs the program's file, whatever it was started as: a binary's
    // executable is that file, not replaced; a script's interpreter runs it, named by one of
    // the arguments after the interpreter (names_file tells whether a word leads to a file).
    template <class NamesFile>
    bool runs_file(const ProcessImage& process, const NamesFile& names_file) const;
    // Whether run_by needs the name that a process whose executable's link is
    // executable_link was started under: for a binary, when that link's name is not the
    // program's.
    bool needs_start_name(const std::string& executable_link) const;
    // Whether the name that a process was started under may count: whoever calls execve
    // chooses it, so not when the process may have gained users or rights by its start,
    // that is when its executable (of mode executable_mode) is setuid or setgid or when
    // its auxiliary vector (the bytes of its auxv, none when unreadable) is not read to
    // its end or holds a set AT_SECURE.
    static bool may_count_start_name(mode_t executable_mode,
                                     const std::optional<std::string>& auxiliary_vector);
    // Whether the process runs the program.
    bool run_by(const ProcessImage& process) const;
    // Whether other, read of the same path, is still the same program: the same file and,
    // for a script, the same interpreter and leading words.
    bool same_as(const ProgramFile& other) const;

    // The first line of a script, as the system splits it: the interpreter and its one
    // argument (empty when none); false when text starts no script.
    static bool split_script_line(const std::string& text, std::string& interpreter,
                                  std::string& argument);

private:
    // Whether a process of executable that file may run the program, and the file is not
    // replaced since it started.
    bool runs_image(const ProcessImage& process) const;
    // Finds the file that the script's interpreter runs, through env as env finds it.
    bool find_interpreter(const std::string& interpreter, const std::string& argument,
                          std::string& reason);

    std::string path_;
    FileIdentity file_;
    bool script_;
    // For a script: the file that runs it and the words its command line begins with.
    FileIdentity interpreter_;
    std::vector<std::string> leading_words_;
};

template <class NamesFile>
bool ProgramFile::runs_file(const ProcessImage& process, const NamesFile& names_file) const
{
    if (!runs_image(process))
        return false;
    if (!script_)
        return true;
    // The script's path comes after the interpreter and the argument of its "#!" line, if any.
    const std::vector<std::string>& words = process.command_line;
    for (std::size_t n = 1; n < words.size() && n <= 2; ++n)
        if (names_file(words[n], file_))
            return true;
    return false;
}

} // namespace update
} // namespace orvantis
