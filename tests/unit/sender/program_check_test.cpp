// Whether a process runs the program that a command names: the program's file, the name a
// binary was started under, "#!" lines and their interpreters, on tables of processes; and
// the search of /proc for a process of the program that holds a socket, on real processes.
#include "test_support.hpp"

#include "sender/ProcessSearch.hpp"
#include "sender/ProgramFile.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <thread>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvantis;
using namespace orvantis::update;
using test_support::TempFolder;
using test_support::write_file;

namespace {

// Serves as both user and group id for a process that belongs neither to root nor to the user of
// the test.
const uid_t NOBODY = 65534;
// The head of a binary's file.
const std::string ELF = "\x7f"
                        "ELF";

// stat follows links, so /proc/<pid>/exe gives the identity of the running executable, and /bin/sh
// that of the shell behind the link. {0, 0} stands for a path that cannot be read.
FileIdentity identity(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return {0, 0};
    return FileIdentity::of(info);
}

// A program file of mode 0755 in folder.
std::string program(const TempFolder& folder, const std::string& name, const std::string& text)
{
    const std::string path = folder / name;
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
    return path;
}

// An auxiliary vector of these words (pairs of a type and a value), as the system gives it.
std::optional<std::string> auxiliary_vector_of(std::initializer_list<unsigned long> words)
{
    // Copies the raw bytes of the words, 48 bytes for six words of 8. The list lives no longer
    // than the call's expression, so the result must own them. The optional lets callers put
    // std::nullopt in the same place for a vector that could not be read.
    return std::string(reinterpret_cast<const char*>(words.begin()),
                       words.size() * sizeof(unsigned long));
}

// PATH set to a value until the end of the scope.
class PathSetting {
public:
    explicit PathSetting(const char* value)
    {
        // The text that getenv returns may be changed or freed by setenv, so it is copied before
        // PATH is set.
        const char* const old = std::getenv("PATH");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("PATH", value, 1);
    }
    ~PathSetting()
    {
        // An unset PATH and an empty one are different things, so had_ decides between setting it
        // back and removing it.
        if (had_)
            ::setenv("PATH", old_.c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    bool had_;
    std::string old_;
};

// A process started from argv, holding a socket when one is given (at its number), as
// uid when given; ended with SIGKILL and reaped at scope end.
class Process {
public:
    // Runs path (argv's first word when empty) with argv, in folder when one is given.
    Process(const std::vector<std::string>& argv, int socket, uid_t uid = ::geteuid(),
            const std::string& folder = std::string(), const std::string& path = std::string())
    {
        // The file to run and argv[0] are kept apart, so a test can start a binary under a name
        // that is not its path.
        const std::string executable = path.empty() ? argv[0] : path;
        std::vector<char*> words;
        // The pointers lead into the strings of argv, which outlive the fork and exec. execv does
        // not write to them, it merely takes them as non-const, and needs the null pointer at the
        // end.
        for (const std::string& word : argv)
            words.push_back(const_cast<char*>(word.c_str()));
        words.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Lets the socket stay open across exec. Descriptor flags belong to one process, so
            // the parent's own descriptor still closes on exec for later children.
            if (socket >= 0)
                ::fcntl(socket, F_SETFD, 0);
            // The group goes first, because after setuid the process no longer has the right to
            // change it. _exit leaves without running the exit handlers and buffers copied from
            // the test program.
            if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            // A relative word such as ./script then names a file in this folder.
            if (!folder.empty() && ::chdir(folder.c_str()) != 0)
                ::_exit(126);
            ::execv(executable.c_str(), words.data());
            ::_exit(127);
        }
    }
    ~Process()
    {
        // A failed fork leaves -1, and kill with -1 would signal every process it may reach.
        // Waiting after the kill removes the process from /proc, so later searches cannot meet it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same number a second time, when it may already belong to
    // another process.
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until the process runs the file at path and its exec is done: the kernel
    // names the new executable before it sets the command line, which is read empty
    // meanwhile.
    bool runs(const std::string& path) const
    {
        // Until exec the child is still an image of the test program and has its open files, so a
        // search before this returns true could judge the wrong program. For a script the path to
        // wait for is the interpreter's, as that is what /proc names. It gives up after 500 tries
        // of 10 ms, about 5 seconds.
        const FileIdentity wanted = identity(path);
        const std::string folder = "/proc/" + std::to_string(pid_);
        for (int tries = 0; tries < 500; ++tries) {
            if (identity(folder + "/exe") == wanted &&
                !test_support::read_file(folder + "/cmdline").empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_;
};

// A walk for program among the holders of socket, to its end.
bool found(const std::string& path, const boost::asio::ip::udp::socket& socket, std::string& reason)
{
    // A socket is known in /proc by its inode number, the same that fstat gives here. The cast is
    // needed because native_handle is not a const method.
    struct stat info;
    ::fstat(const_cast<boost::asio::ip::udp::socket&>(socket).native_handle(), &info);
    ProcessWalk::Target target;
    target.program = path;
    target.sockets = {info.st_ino};
    ProcessSearch search({target});
    // A call walks for up to 5 ms and returns true once the walk is complete, so the loop resumes
    // it where it stopped. The single target given is the one at index 0.
    while (!search.walk_until(ProcessWalk::Clock::now() + std::chrono::milliseconds(5))) {
    }
    reason = search.targets()[0].reason;
    return search.targets()[0].found;
}

} // namespace

TEST(ProgramFile, OnlyACleanAbsolutePathOfARegularFileThatIsNotTheDaemonIsAProgram)
{
    TempFolder folder;
    // The literal is split after \x7f because the E that follows is a hexadecimal digit and would
    // be read into the escape. The file is no real binary, so its head is enough for it to be
    // taken as one.
    const std::string binary = program(folder, "binary",
                                       "\x7f"
                                       "ELF not really");
    boost::filesystem::create_directory(folder / "folder");
    struct Case {
        std::string path;
        const char* reason; // "" when the path is a program
    };
    const std::string parent = folder.path().string();
    // A slash at the end counts as an empty name, and so does "/" alone. /proc/self/exe leads to
    // the test program itself but is refused for being under /proc, so the path is judged before
    // the file it leads to.
    const Case cases[] = {
        {binary, ""},
        {"relative/binary", "program is not an absolute path"},
        {"", "the item names no program"},
        {parent + "//binary", "program path has an empty, . or .. name"},
        {parent + "/./binary", "program path has an empty, . or .. name"},
        {parent + "/folder/../binary", "program path has an empty, . or .. name"},
        {binary + "/", "program path has an empty, . or .. name"},
        {"/", "program path has an empty, . or .. name"},
        {binary + std::string(1, '\0') + "more", "program path holds a NUL byte"},
        {"/proc/self/exe", "program is under /proc"},
        {"/proc", "program is under /proc"},
        {folder / "folder", "program is not a regular file"},
        {folder / "missing", "program not found:No such file or directory"},
        {get_selfpath(), "program is the daemon itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProgramFile file;
        std::string reason;
        // A program must be accepted exactly when no reason is expected, and the reason then stays
        // empty.
        EXPECT_EQ(file.read(c.path, reason), *c.reason == '\0');
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(ProgramFile, TheFirstLineOfAScriptSplitsAsTheSystemSplitsIt)
{
    struct Case {
        std::string text;
        bool script;
        const char* interpreter;
        const char* argument;
    };
    // Blanks around the interpreter and the argument are dropped, but the rest of the line is one
    // argument, so "-a -b" is not divided. A carriage return stays in the interpreter's name, and
    // a zero byte ends the line. The length 15 keeps the y and the newline behind that byte in the
    // text.
    const Case cases[] = {
        {"#!/bin/sh\necho", true, "/bin/sh", ""},
        {"#! /bin/sh -e  \n", true, "/bin/sh", "-e"},
        {"#!/usr/bin/env python3\n", true, "/usr/bin/env", "python3"},
        {"#!/bin/sh -a -b\n", true, "/bin/sh", "-a -b"},
        {"#!\t/bin/sh\t-x\t\n", true, "/bin/sh", "-x"},
        {"#!/bin/sh", true, "/bin/sh", ""},
        {"#!/bin/sh\r\n", true, "/bin/sh\r", ""},
        {std::string("#!/bin/sh -x\0y\n", 15), true, "/bin/sh", "-x"},
        {"#!   \n", false, "", ""},
        {"#!", false, "", ""},
        {"# /bin/sh\n", false, "", ""},
        {"\x7f"
         "ELF",
         false, "", ""},
        {"#!/" + std::string(300, 'a'), false, "", ""},
        {"#!/bin/sh " + std::string(300, 'a'), true, "/bin/sh", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string interpreter, argument;
        EXPECT_EQ(ProgramFile::split_script_line(c.text, interpreter, argument), c.script);
        // A line that is no script line has no expected parts to compare.
        if (!c.script)
            continue;
        EXPECT_EQ(interpreter, c.interpreter);
        // The system reads 255 characters of the line. "#!/bin/sh " takes 10 of them, which leaves
        // 245 for the argument. An argument may be cut like this, but an interpreter whose end is
        // not reached makes the line no script line, as the case before it shows.
        if (c.text.size() < 256)
            EXPECT_EQ(argument, c.argument);
        else
            EXPECT_EQ(argument, std::string(245, 'a')) << "cut where the system stops reading";
    }
}

TEST(ProgramFile, AProcessRunsABinaryByItsFileAndNameAndAScriptByItsInterpreterAndWords)
{
    TempFolder folder;
    // The env script finds its interpreter along PATH, so a fixed value makes sh the same shell
    // whatever the environment of the test run.
    const PathSetting path("/usr/bin:/bin");
    const std::string binary = program(folder, "tool",
                                       "\x7f"
                                       "ELF");
    // The same content as binary but a file of its own, so a comparison of content would not tell
    // them apart. The applet below is the reverse: one file under two paths.
    const std::string other = program(folder, "other",
                                      "\x7f"
                                      "ELF");
    ::link(binary.c_str(), (folder / "applet").c_str()); // a multi-call binary's other name
    const std::string sh = program(folder, "sh-script", "#!/bin/sh -e\nexit 0\n");
    const std::string plain = program(folder, "plain-script", "#!/bin/sh\n");
    const std::string env = program(folder, "env-script", "#!/usr/bin/env sh\n");
    // The interpreter is compared as a file. The text /usr/bin/dash in the cases need not be where
    // the shell really lies on this machine.
    const FileIdentity shell = identity("/bin/sh");
    struct Case {
        const char* name;
        std::string program;
        ProcessImage process;
        bool runs;
    };
    // A process is given as its executable's identity, its path and its words. For "#!/bin/sh -e"
    // the system starts /bin/sh, -e and the script's path, so the words must begin with these
    // three, and more may follow. Through env the shell is started as "sh", so that is the first
    // word expected there, and env itself does not count while it is still running.
    const Case cases[] = {
        {"the binary", binary, {identity(binary), binary, {"anything"}}, true},
        {"under another name of the same file",
         folder / "applet",
         {identity(binary), binary, {folder / "applet"}},
         false},
        {"its file replaced meanwhile",
         binary,
         {identity(binary), binary + " (deleted)", {}},
         false},
        {"another file", binary, {identity(other), other, {}}, false},
        {"a script run by its interpreter",
         sh,
         {shell, "/usr/bin/dash", {"/bin/sh", "-e", sh, "more"}},
         true},
        {"a script without its line's argument",
         sh,
         {shell, "/usr/bin/dash", {"/bin/sh", sh}},
         false},
        {"a script named otherwise", plain, {shell, "/usr/bin/dash", {"sh", plain}}, false},
        {"a script of another path", plain, {shell, "/usr/bin/dash", {"/bin/sh", sh}}, false},
        {"the interpreter alone", plain, {shell, "/usr/bin/dash", {"/bin/sh"}}, false},
        {"a script's interpreter replaced",
         plain,
         {shell, "/usr/bin/dash (deleted)", {"/bin/sh", plain}},
         false},
        {"a script through env", env, {shell, "/usr/bin/dash", {"sh", env}}, true},
        {"a script through env, as env itself",
         env,
         {identity("/usr/bin/env"), "/usr/bin/env", {"/usr/bin/env", "sh", env}},
         false},
        {"a script's file run as a binary", plain, {identity(plain), plain, {plain}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFile file;
        std::string reason;
        // Reading has to succeed even in the cases that expect false, so that the result comes
        // from comparing the process and not from a refused program.
        ASSERT_TRUE(file.read(c.program, reason)) << reason;
        EXPECT_EQ(file.run_by(c.process), c.runs);
    }

    // Three ways to have no usable interpreter: a name that is not on PATH, an option to env where
    // a program name is expected, and a path that does not exist. They give the same reason.
    const std::string missing = program(folder, "missing", "#!/usr/bin/env no-such-tool-here\n");
    const std::string option = program(folder, "option", "#!/usr/bin/env -S sh -e\n");
    const std::string nowhere = program(folder, "nowhere", "#!/no/such/shell\n");
    for (const std::string& script : {missing, option, nowhere}) {
        ProgramFile file;
        std::string reason;
        EXPECT_FALSE(file.read(script, reason)) << script;
        EXPECT_EQ(reason, "interpreter of the program not found");
    }
}

TEST(ProgramFile, ABinaryStartedUnderTheProgramsNameRunsItWhenItsStartGaveItNothing)
{
    TempFolder folder;
    const std::string versioned = program(folder, "prog-1.2", ELF);
    const std::string python = program(folder, "python3.11", ELF);
    const std::string prog = folder / "prog";
    const std::string prog2 = folder / "prog2";
    const std::string python3 = folder / "python3";
    const std::string alias = folder / "alias";
    ::symlink("prog-1.2", prog.c_str());
    ::symlink("prog-1.2", prog2.c_str());
    ::symlink("python3.11", python3.c_str());
    ::symlink("python3", alias.c_str());
    // The links lead to this one file, so identity alone cannot tell prog from prog2. The name a
    // process was started under has to decide.
    const FileIdentity prog_file = identity(versioned);
    // AT_SECURE is 1 when the system started a program with changed privileges, for instance a
    // setuid one. The last vector has AT_SECURE 0 but lacks the closing AT_NULL, and a vector
    // without its end does not count.
    const auto plain = auxiliary_vector_of({AT_PAGESZ, 4096, AT_SECURE, 0, AT_NULL, 0});
    const auto secure = auxiliary_vector_of({AT_PAGESZ, 4096, AT_SECURE, 1, AT_NULL, 0});
    const auto cut_short = auxiliary_vector_of({AT_PAGESZ, 4096, AT_SECURE, 0});
    struct Case {
        const char* name;
        std::string program;
        // The process's executable and the name it was started under.
        ProcessImage process;
        // Its executable's mode and its auxiliary vector.
        mode_t mode;
        std::optional<std::string> auxiliary_vector;
        bool runs;
    };
    // The name is compared with the last part of the program's own path: "prog" and the full path
    // of the link both fit prog, but "python3" does not fit alias, although that link leads
    // through python3. For versioned the executable's path already matches, so its setuid mode and
    // secure start do not matter.
    const Case cases[] = {
        {"started through a link of another name",
         prog,
         {prog_file, versioned, {}, "prog"},
         0755,
         plain,
         true},
        {"started by the link's path", prog, {prog_file, versioned, {}, prog}, 0755, plain, true},
        {"named by its executable's name, whatever its start",
         versioned,
         {prog_file, versioned, {}, "other"},
         04755,
         secure,
         true},
        {"a name with blanks is one name",
         prog,
         {prog_file, versioned, {}, "prog --verbose"},
         0755,
         plain,
         false},
        {"its executable setuid", prog, {prog_file, versioned, {}, "prog"}, 04755, plain, false},
        {"its executable setgid", prog, {prog_file, versioned, {}, "prog"}, 02755, plain, false},
        {"a secure start", prog, {prog_file, versioned, {}, "prog"}, 0755, secure, false},
        {"its auxiliary vector unreadable",
         prog,
         {prog_file, versioned, {}, "prog"},
         0755,
         std::nullopt,
         false},
        {"its auxiliary vector cut short",
         prog,
         {prog_file, versioned, {}, "prog"},
         0755,
         cut_short,
         false},
        {"started as python3",
         python3,
         {identity(python), python, {}, "python3"},
         0755,
         plain,
         true},
        {"python3 for a link to python3",
         alias,
         {identity(python), python, {}, "python3"},
         0755,
         plain,
         false},
        {"prog for another link to its file",
         prog2,
         {prog_file, versioned, {}, "prog"},
         0755,
         plain,
         false},
        {"another file started under the name",
         prog,
         {identity(python), python, {}, "prog"},
         0755,
         plain,
         false},
        {"its file replaced meanwhile",
         prog,
         {prog_file, versioned + " (deleted)", {}, "prog"},
         0755,
         plain,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFile file;
        std::string reason;
        ASSERT_TRUE(file.read(c.program, reason)) << reason;
        ProcessImage process = c.process;
        // The mode and the auxiliary vector decide whether the start name may be used at all, and
        // run_by then works with that answer. It is set on a copy because the cases are constant.
        process.start_name_counts = ProgramFile::may_count_start_name(c.mode, c.auxiliary_vector);
        EXPECT_EQ(file.run_by(process), c.runs);
    }
}

TEST(ProcessSearch, AProcessOfRootOrTheDaemonsUserThatRunsTheProgramAndHoldsTheSocketIsFound)
{
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    // The folder was opened to other users because a process of NOBODY has to reach this file in
    // the last part of the test.
    const std::string copy = folder / "sleeper";
    boost::filesystem::copy_file("/bin/sleep", copy);
    const std::string twin = folder / "twin";
    boost::filesystem::copy_file("/bin/sleep", twin);
    // With a command after sleep the shell cannot give its place to it, so the process that runs
    // the script stays there to be found.
    const std::string script = program(folder, "script", "#!/bin/sh\nsleep 30\n:\n");
    // Installed as versioned programs are: links of other names to the file.
    const std::string versioned = folder / "napper-1.2";
    boost::filesystem::copy_file("/bin/sleep", versioned);
    const std::string link = folder / "napper";
    const std::string other_link = folder / "napper2";
    ::symlink("napper-1.2", link.c_str());
    ::symlink("napper-1.2", other_link.c_str());
    boost::asio::io_service io_service;
    // Port 0 lets the system choose a free port, so test runs side by side do not collide.
    boost::asio::ip::udp::socket socket(
        io_service, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // Only the processes that are given it hold it.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::string reason;

    // The test program holds the socket itself, so the walk meets a holder with another executable
    // and names that in the reason.
    EXPECT_FALSE(found(copy, socket, reason)) << "none runs yet";
    EXPECT_EQ(reason, "the process on the port runs another executable:\"" +
                          boost::filesystem::read_symlink("/proc/self/exe").string() + "\"")
        << "this test holds the socket";
    {
        const Process without({copy, "30"}, -1);
        // Before its exec the child still has a copy of the socket. Once it runs the copy of
        // sleep, the close-on-exec flag has taken the socket away.
        ASSERT_TRUE(without.runs(copy));
        EXPECT_FALSE(found(copy, socket, reason)) << "a process without the socket";
    }
    {
        const Process holder({copy, "30"}, socket.native_handle());
        ASSERT_TRUE(holder.runs(copy));
        EXPECT_TRUE(found(copy, socket, reason)) << reason;
        EXPECT_FALSE(found(twin, socket, reason)) << "a file of the same content";
        // Removing the file first gives the new copy an inode of its own, while the process goes
        // on running the old one. The path looks unchanged, but it no longer names what runs.
        boost::filesystem::remove(copy);
        boost::filesystem::copy_file("/bin/sleep", copy);
        EXPECT_FALSE(found(copy, socket, reason)) << "its file was replaced since it started";
    }
    {
        // The running executable is the shell, so the match has to come from the words of the
        // command line.
        const Process holder({script}, socket.native_handle());
        ASSERT_TRUE(holder.runs("/bin/sh"));
        EXPECT_TRUE(found(script, socket, reason)) << reason;
    }
    {
        const Process holder({link, "30"}, socket.native_handle());
        // exec follows the link, so the executable is the versioned file, and the link's name
        // remains only as the first word of the command line.
        ASSERT_TRUE(holder.runs(versioned));
        EXPECT_TRUE(found(link, socket, reason)) << reason;
        EXPECT_TRUE(found(versioned, socket, reason)) << reason;
        EXPECT_FALSE(found(other_link, socket, reason)) << "another link to its file";
        ::chmod(versioned.c_str(), 04755);
        // The mode is looked at when searching, so a change after the start counts. From then on
        // the link's name no longer counts, but the versioned path still matches by the executable
        // itself.
        EXPECT_FALSE(found(link, socket, reason)) << "its file is setuid now";
        EXPECT_TRUE(found(versioned, socket, reason)) << reason;
    }
    // Changing to another user needs root, so without it this part is passed over. The new copy is
    // in place by now, so file and socket both fit and the user alone makes the difference.
    if (::geteuid() == 0) {
        const Process stranger({copy, "30"}, socket.native_handle(), NOBODY);
        ASSERT_TRUE(stranger.runs(copy));
        EXPECT_FALSE(found(copy, socket, reason)) << "a process of another user";
    }
}

TEST(ProcessSearch, AProgramNotFoundIsRefusedForTheClosestMissWithoutTheRestOfItsCommandLine)
{
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const std::string binary = folder / "napper-1.2";
    boost::filesystem::copy_file("/bin/sleep", binary);
    const std::string link = folder / "napper";
    ::symlink("napper-1.2", link.c_str());
    const std::string other = folder / "other";
    boost::filesystem::copy_file("/bin/sleep", other);
    const std::string script = program(folder, "script", "#!/bin/sh\nsleep 30\n:\n");
    // A long word that must not appear in the reasons below, which quote the start of a command
    // line and leave out the rest.
    const std::string secret = "--password=" + std::string(300, 's');
    struct Case {
        const char* name;
        std::string program;
        // What runs, and how it was started (no process when empty).
        std::string executable;
        std::vector<std::string> argv;
        // Whether the process is given the socket or has it closed by exec.
        bool holds;
        std::string reason;
    };
    // For a script two words are quoted, the shell and the script, and for a binary the first
    // alone, so 30 and 31 are missing. In quoted words & is doubled and a quotation mark gets an &
    // before it, so nap&"per is shown as nap&&&"per. The script is recognised although ./script is
    // relative, because the process was started in its folder.
    const Case cases[] = {
        {"a script started from its folder by a shell of another name", script, "/bin/sh",
         {"sh", "./script", secret}, true,
         "the process on the port runs the program's file but was started as:\"sh\" "
         "\"./script\""},
        {"a binary started under another name", link, binary, {"/x/nap&\"per", "30", "31"},
         true, "the process on the port runs the program's file but was started as:"
               "\"/x/nap&&&\"per\""},
        {"another executable on the port", link, other, {other, "30"}, true,
         "the process on the port runs another executable:\"" + other + "\""},
        {"the program without a socket of the port", link, binary, {link, "30"}, false,
         "a process of the program holds no socket of the port"},
        {"nothing at all", link, "", {}, false, "no process of the program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_service io_service;
        boost::asio::ip::udp::socket socket(
            io_service, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // The inode has to be read while the socket is still open here, as the descriptor is
        // closed before the search.
        struct stat info;
        ::fstat(socket.native_handle(), &info);
        std::unique_ptr<Process> process;
        if (!c.executable.empty()) {
            // The executable is passed apart from the words, so that "sh" or an invented name can
            // stand first in the command line. With -1 the socket closes at exec.
            process.reset(new Process(c.argv, c.holds ? socket.native_handle() : -1, ::geteuid(),
                                      folder.path().string(), c.executable));
            // Has to come before the search, or the child would be met while it is still an image
            // of the test program.
            ASSERT_TRUE(process->runs(c.executable));
        }
        // Only that process holds the socket now, if any does.
        socket.close();
        // Had the socket stayed open here, the test program would be a holder too and could give
        // its own executable as the reason, where the last two cases expect that no holder is
        // found.
        ProcessWalk::Target target;
        target.program = c.program;
        target.sockets = {info.st_ino};
        ProcessSearch search({target});
        while (!search.walk_until(ProcessWalk::Clock::now() + std::chrono::milliseconds(5))) {
        }
        EXPECT_FALSE(search.targets()[0].found);
        EXPECT_EQ(search.targets()[0].reason, c.reason);
    }
}
