// Times the daemon's check of one registration's sender with the default setting: the
// lookup of the sockets on the sender's port, judged as the daemon judges them, then the
// search of the processes for one of root that runs the program named and holds one of
// those sockets. Needs root.
//   sender_check_timer OTHERS KIND CHECKS
// Starts OTHERS other processes, of KIND: "root" (/bin/sleep as root: it passes the
// owner and user-id steps of the search and fails at its executable), "nobody" (/bin/sleep
// as nobody: it fails at the owner of its /proc folder) or "program" (the program itself
// as root, without the socket: it fails at its descriptors, last). Then starts the program,
// a copy of /bin/sleep that holds a UDP socket bound on 127.0.0.1, last, so that it has the
// highest process id and is found last. Times CHECKS checks, each of which must find it,
// and prints one line: checks, median_us, p90_us, max_us (of the whole checks),
// lookup_median_us (of their socket lookups) and processes (in /proc meanwhile).
// Every process it starts is ended by its own pid.
#include "sender/ProcessSearch.hpp"
#include "sender/SenderCheck.hpp"
#include "util/UdpSocketOwner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const uid_t NOBODY = 65534;
const char SLEEP[] = "/bin/sleep";
// Long enough for any run; every process is killed at the end anyway.
const char SLEEP_SECONDS[] = "3600";
const auto START_WAIT = std::chrono::seconds(10);

// What the run leaves behind, undone at its end or when it fails: the processes it
// started, ended by their pids, and the program's folder.
struct Leftovers {
    std::vector<pid_t> processes;
    std::string folder;
};
Leftovers leftovers;

void clean_up()
{
    for (const pid_t pid : leftovers.processes)
        ::kill(pid, SIGKILL);
    for (const pid_t pid : leftovers.processes)
        ::waitpid(pid, nullptr, 0);
    leftovers.processes.clear();
    std::error_code error;
    if (!leftovers.folder.empty())
        std::filesystem::remove_all(leftovers.folder, error);
    leftovers.folder.clear();
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "sender_check_timer: %s\n", what.c_str());
    clean_up();
    std::exit(1);
}

// Starts program as uid (in its group alone), with the descriptors open here.
pid_t start(const std::string& program, uid_t uid)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        fail(std::string("fork:") + std::strerror(errno));
    if (pid == 0) {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        const std::string name = std::filesystem::path(program).filename();
        ::execl(program.c_str(), name.c_str(), SLEEP_SECONDS, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    leftovers.processes.push_back(pid);
    return pid;
}

// Waits until pid runs program (its exec done).
void wait_exec(pid_t pid, const std::string& program)
{
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const auto deadline = Clock::now() + START_WAIT;
    std::error_code error;
    while (std::filesystem::read_symlink(link, error) != program) {
        if (Clock::now() > deadline)
            fail("process " + std::to_string(pid) + " does not run " + program);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A UDP socket bound on 127.0.0.1, left open across an exec; its port.
int bound_socket(unsigned short& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail(std::string("socket:") + std::strerror(errno));
    port = ntohs(address.sin_port);
    return fd;
}

std::size_t count_processes()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
        if (std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0])))
            ++count;
    return count;
}

double percentile(std::vector<double> values, double part)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(part * values.size()))];
}

// The times of one check and of its socket lookup, in microseconds.
struct Times {
    std::vector<double> checks;
    std::vector<double> lookups;
};

double micros_since(Clock::time_point begin, Clock::time_point end)
{
    return std::chrono::duration<double, std::micro>(end - begin).count();
}

// Times checks checks of a registration from 127.0.0.1:port naming program.
Times time_checks(unsigned short port, const std::string& program, int checks)
{
    using orvantis::update::SenderCheck;
    Times times;
    for (int n = 0; n < checks; ++n) {
        const auto begin = Clock::now();
        SenderCheck::Verdict verdict;
        std::string error;
        // No daemon's port here: no socket is connected to one.
        if (!SenderCheck::look_up(&orvantis::UdpSocketOwner::sockets_on_port, port, 0, verdict,
                                  error))
            fail("lookup failed:" + error);
        const auto looked_up = Clock::now();
        if (!verdict.trusted)
            fail("check refused:" + SenderCheck::refusal_text(verdict));
        // One walk, in one step.
        orvantis::update::ProcessWalk::Target target;
        target.program = program;
        target.sockets = verdict.sockets;
        orvantis::update::ProcessSearch search({target});
        search.walk_until(Clock::time_point::max());
        if (!search.targets()[0].found)
            fail("check refused:" + search.targets()[0].reason);
        times.checks.push_back(micros_since(begin, Clock::now()));
        times.lookups.push_back(micros_since(begin, looked_up));
    }
    return times;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: sender_check_timer OTHERS root|nobody|program CHECKS\n");
        return 2;
    }
    const int others = std::atoi(argv[1]);
    const std::string kind = argv[2];
    const int checks = std::atoi(argv[3]);
    if (others < 0 || checks < 1 || (kind != "root" && kind != "nobody" && kind != "program")) {
        std::fprintf(stderr, "sender_check_timer: bad arguments\n");
        return 2;
    }
    char folder[] = "/tmp/orv-check-bench-XXXXXX";
    if (!::mkdtemp(folder))
        fail(std::string("folder:") + std::strerror(errno));
    leftovers.folder = folder;
    const std::string program = leftovers.folder + "/program";
    std::error_code error;
    if (::chmod(folder, 0755) != 0 || !std::filesystem::copy_file(SLEEP, program, error))
        fail("cannot copy " + std::string(SLEEP));

    const std::string others_run =
        kind == "program" ? program : std::filesystem::canonical(SLEEP).string();
    for (int n = 0; n < others; ++n)
        start(others_run, kind == "nobody" ? NOBODY : 0);
    for (const pid_t pid : leftovers.processes)
        wait_exec(pid, others_run);
    unsigned short port = 0;
    const int socket = bound_socket(port);
    const pid_t holder = start(program, 0);
    ::close(socket);
    wait_exec(holder, program);

    const std::size_t processes = count_processes();
    const Times times = time_checks(port, program, checks);
    clean_up();
    std::printf("checks %d median_us %.1f p90_us %.1f max_us %.1f lookup_median_us %.1f "
                "processes %zu\n",
                checks, percentile(times.checks, 0.5), percentile(times.checks, 0.9),
                percentile(times.checks, 1.0), percentile(times.lookups, 0.5), processes);
    return 0;
}
