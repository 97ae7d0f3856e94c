/*
 * Owns the process-wide logger: reads the settings, keeps a copy of the last log, replaces
 * global_logger and answers whether a level is written. Setup runs in a fixed order, since opening
 * the new log empties the file and the configuration's held warnings need a logger to go to. Until
 * init_logger has run, and again after release_logger, get_logger returns null and should_log is
 * false, which is why callers ask should_log before they touch the logger or its stream.
 */
#include "log/Logger.hpp"

#include "config/FileConfigure.hpp"
#include "util/PathUtil.hpp"
#include "util/StringUtil.hpp"
#include "util/TimeUtil.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include <iostream>
#include <locale>

namespace {

// Copies an existing log to "<name>_<unix time>.log" beside it; failures are ignored.
void keep_previous_log(const boost::filesystem::path& directory, const std::string& name)
{
    const boost::filesystem::path log_file = directory / (name + ".log");
    boost::system::error_code error;
    const boost::filesystem::file_status status = boost::filesystem::status(log_file, error);
    if (error || status.type() == boost::filesystem::file_not_found)
        return;
    // For the name "app" at second 1000 this gives "app_1000.log". A second start within the same
    // second overwrites that copy.
    const std::string kept = orvantis::format_text(
        "%s_%ld.log", name.c_str(), static_cast<long>(orvantis::unix_time_seconds()));
    boost::filesystem::copy_file(log_file, directory / kept,
                                 boost::filesystem::copy_options::overwrite_existing, error);
}

} // namespace

// The process-wide logger. What logs at exit must be gone before it: the daemon's own
// holder is emptied before main returns.
boost::shared_ptr<Logger> global_logger;

Logger::Logger(const std::string& directory, const std::string& name, bool echo)
    : stream_(new LogStream(name, boost::filesystem::path(directory) / (name + ".log")))
{
    stream_->set_echo(echo);
}

Logger::~Logger() = default;

bool logger_value_disables(const std::string& value)
{
    static const char* const words[] = {"false", "no", "off", "none"};
    // The whole value must match, ignoring case: "OFF" disables the log, while "no-config", the
    // default used in setup_logger_from, does not.
    for (const char* word : words)
        if (boost::algorithm::iequals(value, word, std::locale::classic()))
            return true;
    return false;
}

void setup_logger(const char* name, bool echo) { setup_logger_from(name, echo, "config.ini"); }

void setup_logger_from(const char* name, bool echo, const std::string& config_file)
{
    // Its warnings about values not taken wait for the log.
    const orvantis::FileConfigure config(config_file, orvantis::FileConfigure::Warnings::held);
    if (logger_value_disables(config.get_string(orvantis::KEY_SYSTEM_LOGGER, "no-config"))) {
        std::cout << "Disbale logger for " << name << " due to configuration." << std::endl;
        // No logger is created on this path, so if there was none before, should_log stays false
        // and gated lines are dropped.
        return;
    }
    const int level = config.get_int(orvantis::KEY_SYSTEM_LOGLEVEL, LOG_NOTIFY);
    std::string directory = config.get_string(orvantis::KEY_SYSTEM_LOGPATH, "");
    if (directory.empty())
        directory = orvantis::get_selfdir();
    // Must come before init_logger, because LogStream opens the file with truncation and the old
    // lines would be gone.
    if (config.get_int(orvantis::KEY_SYSTEM_KEEPLOGS, 1) == 1)
        keep_previous_log(directory, name);

    init_logger(directory, name, echo);
    // A new Logger starts at level 0, so the threshold has to be set after each replacement.
    get_logger()->set_level(level);
    if (should_log(LOG_NOTIFY))
        get_logger()->log(LOG_NOTIFY, "Start program:", name,
                          ",using config file:", boost::filesystem::absolute(config.file_name()));
    config.write_warnings();
}

void init_logger(const std::string& directory, const std::string& name, bool echo)
{
    boost::filesystem::path::imbue(std::locale::classic());
    // Holds the old logger until this function returns, so it is not destroyed before
    // global_logger points to the new one.
    boost::shared_ptr<Logger> previous = global_logger;
    global_logger.reset(new Logger(directory, name, echo));
}

void init_logger_in_current_dir(const std::string& name, bool echo)
{
    init_logger(boost::filesystem::current_path().string(), name, echo);
}

// The pointer does not own the logger; do not keep it across init_logger or release_logger.
Logger* get_logger() { return global_logger.get(); }

LogStream& get_log_stream() { return *global_logger->stream(); }

bool should_log(int level)
{
    const Logger* logger = global_logger.get();
    // With threshold 1, an info line (0) is refused and a warning (2) passes.
    return logger && logger->stream() && level >= logger->level();
}

bool logger_ready() { return global_logger && global_logger->stream(); }

void set_log_level(int* previous, int level)
{
    // Without a logger, -1 is stored as a mark that there is nothing to restore; restore_log_level
    // skips negative values.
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

// If this was the last holder, the stream's destructor writes the closing counts and closes the
// file.
void release_logger() { global_logger.reset(); }
