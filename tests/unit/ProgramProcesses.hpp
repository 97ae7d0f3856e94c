#pragma once

// Processes of a program for the tests of what a restart ends: copies of system binaries in
// a throwaway folder, each a program of its own, run by children of the test that hold a
// UDP socket of the test's (inherited at its number, or as standard input, which a copy of
// cat reads). Each process is killed and reaped at scope end.
#include "test_support.hpp"

#include "instance/InstanceSearch.hpp"
#include "util/FileIdentity.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// A copy of the binary at from, as name in folder, of mode 0755.
inline std::string copy_program(const TempFolder& folder, const std::string& from,
                                const std::string& name)
{
    const std::string path = folder / name;
    boost::filesystem::copy_file(from, path);
    ::chmod(path.c_str(), 0755);
    return path;
}

inline orvantis::FileIdentity identity_of(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return {0, 0};
    return orvantis::FileIdentity::of(info);
}

// The inode of a socket, which names it among a process's descriptors.
inline ino_t inode_of(boost::asio::ip::udp::socket& socket)
{
    struct stat info;
    ::fstat(socket.native_handle(), &info);
    return info.st_ino;
}

// Walks search to its end, in steps of step; the processes it found.
inline const std::vector<orvantis::update::InstanceSearch::Holder>&
walk_to_end(orvantis::update::InstanceSearch& search,
            std::chrono::microseconds step = std::chrono::microseconds(5000))
{
    while (!search.walk_until(orvantis::update::InstanceSearch::Clock::now() + step)) {
    }
    return search.holders();
}

// A child running argv in a process group of its own, holding socket and no other
// descriptor of the test's (as its descriptor 3, or as its standard input when as_input),
// its output on /dev/null, with SIGTERM ignored when ignore_term.
class HeldProcess {
public:
    struct Options {
        int socket = -1;
        bool as_input = false;
        bool ignore_term = false;
    };

    HeldProcess(const std::vector<std::string>& argv, const Options& options)
    {
        std::vector<char*> words;
        for (const std::string& word : argv)
            words.push_back(const_cast<char*>(word.c_str()));
        words.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int quiet = ::open("/dev/null", O_RDWR);
            ::dup2(quiet, 1);
            if (options.socket >= 0)
                ::dup2(options.socket, options.as_input ? 0 : 3);
            ::close_range(options.socket >= 0 && !options.as_input ? 4 : 3, ~0u, 0);
            ::signal(SIGTERM, options.ignore_term ? SIG_IGN : SIG_DFL);
            ::execv(words[0], words.data());
            ::_exit(127);
        }
        // Here too, so that the group is there for end() however soon it comes (once the
        // child has run its exec, this fails and its own call has done it).
        if (pid_ > 0)
            ::setpgid(pid_, pid_);
    }
    ~HeldProcess() { end(); }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the process runs the file at path and its exec is done (the kernel
    // names the new executable before it sets the command line).
    bool runs(const std::string& path) const
    {
        const orvantis::FileIdentity wanted = identity_of(path);
        const std::string folder = "/proc/" + std::to_string(pid_);
        for (int tries = 0; tries < 500; ++tries) {
            if (identity_of(folder + "/exe") == wanted && !read_file(folder + "/cmdline").empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether it has ended (it is a zombie, or reaped).
    bool ended() const
    {
        const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        const std::string::size_type close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    }
    // Waits until it has ended, for at most limit; whether it had.
    bool wait_end(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The signal that ended it, once reaped; 0 when it exited or still runs.
    int end_signal()
    {
        reap();
        return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    }
    // Kills it with its group, while it is not reaped (so that the group is still its
    // own), and reaps it.
    void end()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGCONT);
            ::kill(-pid_, SIGKILL);
            reap();
        }
    }

private:
    void reap()
    {
        if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_)
            reaped_ = true;
    }

    pid_t pid_;
    int status_ = 0;
    bool reaped_ = false;
};

} // namespace test_support
