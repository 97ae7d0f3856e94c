/*
 * Collects a log line piece by piece and delivers it at its end: to the sink if one is set, else
 * to the file, with echoed pieces going to standard output as they come. begin_line empties the
 * buffer, texts pass through write_text to be escaped while numbers go straight to write, and
 * end_line hands the buffer over. The buffer and the counters are shared by all callers, so the
 * calls for one line must not mix with those for another.
 */
#include "log/LogStream.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* level_prefix(int level)
{
    switch (level) {
    case 1: return "[NOTIFY]: ";
    case 2: return "[WARNING]: ";
    case 3: return "[ERROR]: ";
    case 4: return "[CRITICAL]: ";
    // Level 0 and any value outside 1 to 4 get this prefix.
    default: return "[INFO]: ";
    }
}

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The text with every control character but tab written as "\xNN".
std::string escape_controls(const char* text, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(size + 16);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!is_control(c)) {
            escaped += static_cast<char>(c);
            continue;
        }
        escaped += "\\x";
        // The high half comes first, and there are two digits even for small values: a newline,
        // 0x0a, becomes \x0a.
        escaped += digits[c >> 4];
        escaped += digits[c & 0xf];
    }
    return escaped;
}

} // namespace

LogStream::LogStream(const std::string& name, const boost::filesystem::path& file)
{
    // Append mode: every write goes to the end of the file as it is then, also after
    // another process has truncated it. A stream opened with trunc and app together fails.
    file_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (file_ < 0) {
        std::cout << "Open log file failed:" << file.string() << std::endl;
        return;
    }
    write_file("My logger Engine for " + name + "\nLog file created at:" + file.string() + "\n");
}

LogStream::~LogStream()
{
    if (file_ < 0)
        return;
    write_file("\n\n" + std::to_string(warnings_) + " warnings\n" + std::to_string(errors_) +
               " errors\n");
    ::close(file_);
}

void LogStream::write_file(const std::string& text)
{
    // A failed write is not reported: the line is lost, the daemon goes on.
    const char* data = text.data();
    std::size_t left = text.size();
    // One write may take only part of the text, so the loop goes on with the rest. An interrupted
    // call is tried again; a result of 0 ends the loop, which could otherwise spin.
    while (file_ >= 0 && left > 0) {
        const ssize_t written = ::write(file_, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

template <class Piece> LogStream& LogStream::write(const Piece& piece)
{
    // Counted before the destination is chosen, so LogLimiter can charge a line by the difference
    // in bytes with a sink as well as with a file.
    bytes_ += size_of(piece);
    if (sink_) {
        append(sink_line_, piece);
        return *this;
    }
    if (echo_)
        std::cout << piece;
    if (file_ >= 0)
        append(file_line_, piece);
    return *this;
}

void LogStream::begin_line(int level)
{
    // The level goes to the sink as a number, so no prefix is put into the text.
    if (sink_) {
        sink_level_ = level;
        sink_line_.clear();
        return;
    }
    file_line_.clear();
    if (level == 2)
        ++warnings_;
    else if (level == 3 || level == 4)
        ++errors_;
    write(level_prefix(level));
}

LogStream& LogStream::write_text(const char* text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (is_control(static_cast<unsigned char>(text[i])))
            return write(escape_controls(text, size));
    // A zero byte counts as a control character, so text that gets here has none inside and can be
    // written as a C string without losing its tail.
    return write(text);
}

LogStream& LogStream::operator<<(const char* text) { return write_text(text, std::strlen(text)); }
LogStream& LogStream::operator<<(const std::string& text)
{
    return write_text(text.c_str(), text.size());
}
LogStream& LogStream::operator<<(int value) { return write(value); }
LogStream& LogStream::operator<<(unsigned value) { return write(value); }
LogStream& LogStream::operator<<(long value) { return write(value); }
LogStream& LogStream::operator<<(unsigned long value) { return write(value); }
LogStream& LogStream::operator<<(const boost::filesystem::path& path)
{
    std::ostringstream quoted;
    quoted << path;
    // Boost's quoting leaves control characters as they are; the string operator escapes them.
    return *this << quoted.str();
}

void LogStream::end_line()
{
    // The line's newline, counted for a sink too, though the text it receives has none.
    ++bytes_;
    if (sink_) {
        sink_->write_line(sink_level_, sink_line_);
        sink_line_.clear();
        return;
    }
    if (echo_)
        std::cout << std::endl;
    if (file_ >= 0) {
        // The newline joins the buffer first, so that line and ending go out in the same write.
        file_line_ += '\n';
        write_file(file_line_);
        file_line_.clear();
    }
}
