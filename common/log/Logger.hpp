#pragma once

#include "log/LogStream.hpp"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

// Log levels; a line is written when its level reaches the logger's threshold.
enum LogLevel { LOG_INFO = 0, LOG_NOTIFY = 1, LOG_WARNING = 2, LOG_ERROR = 3, LOG_CRITICAL = 4 };

// The process log: a threshold over one LogStream.
class Logger {
public:
    // Opens "<directory>/<name>.log"; echo copies every line to standard output.
    Logger(const std::string& directory, const std::string& name, bool echo);
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    int level() const { return level_; }
    void set_level(int level) { level_ = level; }
    LogStream* stream() const { return stream_.get(); }

    // Writes one line of the given pieces; not gated: callers test should_log first.
    template <class... Pieces> void log(int level, const Pieces&... pieces)
    {
        stream_->begin_line(level);
        (void)std::initializer_list<int>{((*stream_ << pieces), 0)...};
        stream_->end_line();
    }

private:
    std::unique_ptr<LogStream> stream_;
    int level_ = 0;
};

// The process-wide logger; empty until init_logger.
extern boost::shared_ptr<Logger> global_logger;

// Sets the process logger up from "config.ini" (System.logger, loglevel, logpath, keeplogs).
void setup_logger(const char* name, bool echo);
// The same from the given configuration file (looked for as FileConfigure looks).
void setup_logger_from(const char* name, bool echo, const std::string& config_file);
// True when a System.logger value turns the log off: false, no, off or none in any case.
bool logger_value_disables(const std::string& value);
// Replaces the process logger by one writing "<directory>/<name>.log".
void init_logger(const std::string& directory, const std::string& name, bool echo);
void init_logger_in_current_dir(const std::string& name, bool echo);
Logger* get_logger();
// The stream of the process logger; only after should_log returned true.
LogStream& get_log_stream();
// True when a logger exists and level reaches its threshold.
bool should_log(int level);
bool logger_ready();
void set_log_level(int* previous, int level);
void restore_log_level(const int* previous);
void release_logger();

// One gated line at the given level.
template <class... Pieces> void log_line(int level, const Pieces&... pieces)
{
    if (should_log(level))
        get_logger()->log(level, pieces...);
}

template <class... Pieces> void log_info(const Pieces&... pieces) { log_line(LOG_INFO, pieces...); }
template <class... Pieces> void log_warning(const Pieces&... pieces) { log_line(LOG_WARNING, pieces...); }
template <class... Pieces> void log_error(const Pieces&... pieces) { log_line(LOG_ERROR, pieces...); }
