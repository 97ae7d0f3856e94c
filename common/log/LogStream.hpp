#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <fstream>
#include <string>

// The log's output: the log file, and standard output when echo is on.
// A line is written as begin_line, one operator<< per piece, end_line. Texts are written
// with every control character but tab as "\xNN", so that text from outside (a server
// list, a registration, a file) can never start a line of its own.
class LogStream {
public:
    // Opens the file with truncation and writes the two opening lines.
    LogStream(const std::string& name, const boost::filesystem::path& file);
    // Writes the closing counts when the file is open.
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // Writes the level's prefix and counts warnings and errors.
    void begin_line(int level);
    LogStream& operator<<(const char* text);
    LogStream& operator<<(const std::string& text);
    LogStream& operator<<(int value);
    LogStream& operator<<(unsigned value);
    LogStream& operator<<(long value);
    LogStream& operator<<(unsigned long value);
    // Writes a path quoted, with "&" before every quote and "&".
    LogStream& operator<<(const boost::filesystem::path& path);
    // Ends the line and flushes.
    void end_line();

    void set_echo(bool echo) { echo_ = echo; }
    std::uint32_t warnings() const { return warnings_; }
    std::uint32_t errors() const { return errors_; }

private:
    template <class Piece> LogStream& write(const Piece& piece);
    LogStream& write_text(const char* text, std::size_t size);

    std::ofstream file_;
    std::uint32_t warnings_ = 0;
    std::uint32_t errors_ = 0;
    bool echo_ = false;
};
