#include "log/Logger.hpp"

#include "util/PathUtil.hpp"

#include <boost/filesystem.hpp>

Logger::Logger(const std::string& directory, const std::string& name, bool echo)
    : stream_(new LogStream(name, boost::filesystem::path(directory) / (name + ".log")))
{
    stream_->set_echo(echo);
}

Logger::~Logger() = default;

void setup_logger(const char* name, bool echo)
{
    // Stand-in: the log beside the executable at the default threshold.
    init_logger(orvantis::get_selfdir(), name, echo);
    get_logger()->set_level(LOG_NOTIFY);
}

void init_logger(const std::string& directory, const std::string& name, bool echo)
{
    boost::shared_ptr<Logger> previous = global_logger;
    global_logger.reset(new Logger(directory, name, echo));
}

void init_logger_in_current_dir(const std::string& name, bool echo)
{
    init_logger(boost::filesystem::current_path().string(), name, echo);
}

Logger* get_logger() { return global_logger.get(); }

LogStream& get_log_stream() { return *global_logger->stream(); }

bool should_log(int level)
{
    const Logger* logger = global_logger.get();
    return logger && logger->stream() && level >= logger->level();
}

bool logger_ready() { return global_logger && global_logger->stream(); }

void set_log_level(int* previous, int level)
{
    if (!logger_ready()) {
        *previous = -1;
        return;
    }
    *previous = global_logger->level();
    global_logger->set_level(level);
}

void restore_log_level(const int* previous)
{
    if (*previous >= 0 && global_logger)
        global_logger->set_level(*previous);
}

void release_logger() { global_logger.reset(); }
