#pragma once

#include "log/LogSink.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <cstring>
#include <string>

// The log's output: the log file, and standard output when echo is on.
// A line is written as begin_line, one operator<< per piece, end_line. Texts are written
// with every control character but tab as "\xNN", so that text from outside (a server
// list, a registration, a file) can never start a line of its own. With a sink set, whole
// lines go to the sink instead, and nothing is counted. The file is written in append
// mode, a whole line at a time, so that a copy and truncation of the file (log rotation)
// leaves no gap: the next line goes to its new end.
class LogStream {
public:
    // Opens the file with truncation, in append mode, and writes the two opening lines.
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
    // Ends the line and writes it to the file at once.
    void end_line();

    void set_echo(bool echo) { echo_ = echo; }
    // Sends every line from now on to sink (none: to the file and standard output again);
    // sink must outlive its use.
    void set_sink(LogSink* sink) { sink_ = sink; }
    std::uint32_t warnings() const { return warnings_; }
    // The bytes of the lines written so far, to the file or the sink.
    std::uint64_t bytes() const { return bytes_; }
    std::uint32_t errors() const { return errors_; }

private:
    template <class Piece> LogStream& write(const Piece& piece);
    // How many bytes a piece takes.
    static std::size_t size_of(const char* text) { return std::strlen(text); }
    static std::size_t size_of(const std::string& text) { return text.size(); }
    template <class Number> static std::size_t size_of(Number value)
    {
        return std::to_string(value).size();
    }
    LogStream& write_text(const char* text, std::size_t size);
    // Adds a piece to a line being built (for the sink, or for the file).
    static void append(std::string& line, const char* text) { line += text; }
    static void append(std::string& line, const std::string& text) { line += text; }
    template <class Number> static void append(std::string& line, Number value)
    {
        line += std::to_string(value);
    }
    // Writes text whole to the file, when it is open.
    void write_file(const std::string& text);

    // The log file's descriptor, -1 when it could not be opened; the line being begun.
    int file_ = -1;
    std::string file_line_;
    std::uint32_t warnings_ = 0;
    std::uint32_t errors_ = 0;
    std::uint64_t bytes_ = 0;
    bool echo_ = false;
    LogSink* sink_ = nullptr;
    // The level and the text of the line begun for the sink.
    int sink_level_ = 0;
    std::string sink_line_;
};
