#pragma once
// Helpers shared by the unit tests: throwaway folders, whole-file reads and writes,
// a log captured in a file, a change of working directory undone at scope end, and runs of
// an I/O service a handler at a time.

#include "log/Logger.hpp"
#include "util/ChildSpawn.hpp"
#include "util/PathUtil.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

// Defined when the address sanitizer runs in this build: g++ says so by a macro of its own,
// clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORV_ADDRESS_SANITIZER 1
#endif
#endif

namespace test_support {

// Runs the handlers of io_service one at a time until done() holds, for at most limit;
// true when done() holds.
template <class Done>
bool run_handlers_until(boost::asio::io_service& io_service, Done done,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io_service.restart();
        io_service.run_one_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the handlers of io_service one at a time for time.
inline void run_handlers_for(boost::asio::io_service& io_service, std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    run_handlers_until(io_service, [until] { return std::chrono::steady_clock::now() >= until; },
                       time + std::chrono::milliseconds(1000));
}

// A fresh folder in the system's temporary directory, removed with all it holds.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern =
            (boost::filesystem::temp_directory_path() / "orv-unit-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder()
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    // The absolute path of name inside the folder.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a log file after its two opening lines.
inline std::vector<std::string> log_file_lines(const std::string& path)
{
    std::istringstream text(read_file(path));
    std::vector<std::string> found;
    std::string one;
    for (int skip = 0; skip < 2 && std::getline(text, one); ++skip) {
    }
    while (std::getline(text, one))
        found.push_back(one);
    return found;
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A process logger at threshold 0 writing into a folder of its own, for as long as the
// capture lives; text() holds every line logged so far (each line is flushed).
class LogCapture {
public:
    LogCapture()
    {
        init_logger(folder_.path().string(), "Capture", false);
        get_logger()->set_level(LOG_INFO);
    }
    ~LogCapture() { release_logger(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines after the two opening lines.
    std::string text() const
    {
        const std::string all = read_file(folder_ / "Capture.log");
        std::string::size_type start = all.find('\n');
        start = start == std::string::npos ? all.size() : all.find('\n', start + 1);
        return start == std::string::npos ? std::string() : all.substr(start + 1);
    }
    bool contains(const std::string& piece) const
    {
        return text().find(piece) != std::string::npos;
    }

private:
    TempFolder folder_;
};

// Makes folder the working directory until the end of the scope.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const boost::filesystem::path& folder)
        : previous_(boost::filesystem::current_path())
    {
        boost::filesystem::current_path(folder);
    }
    ~WorkingDirectory()
    {
        boost::system::error_code error;
        boost::filesystem::current_path(previous_, error);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    boost::filesystem::path previous_;
};

// A file name beside the test executable that no other test process uses; the file is
// removed at scope end.
class FileBesideExecutable {
public:
    explicit FileBesideExecutable(const std::string& stem)
        : name_(stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(next_number()))
    {
        path_ = (boost::filesystem::path(orvantis::get_selfdir()) / name_).string();
    }
    ~FileBesideExecutable()
    {
        boost::system::error_code error;
        boost::filesystem::remove(path_, error);
    }
    FileBesideExecutable(const FileBesideExecutable&) = delete;
    FileBesideExecutable& operator=(const FileBesideExecutable&) = delete;

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }

private:
    static int next_number()
    {
        static int number = 0;
        return ++number;
    }

    std::string name_;
    std::string path_;
};

// Whether a process of the group pgid is still running; members that have ended and
// wait to be reaped (zombies) do not count, and a /proc that cannot be read says yes.
inline bool group_has_live_members(pid_t pgid)
{
    std::unordered_set<pid_t> live;
    return orvantis::group_exists(pgid) && (!orvantis::read_live_groups(live) || live.count(pgid));
}

// Whether the group pgid, SIGKILLed, is gone within limit: a killed process still has to be
// given the processor to end, which at the idle policy on a busy machine takes a while.
inline bool group_ends_within(pid_t pgid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_has_live_members(pgid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::usleep(10 * 1000);
    }
    return true;
}

} // namespace test_support
