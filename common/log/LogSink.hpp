#pragma once

#include <string>

// Where the lines of a LogStream go instead of its file and standard output. A child
// process of the daemon hands its lines to one that carries them to the daemon, so that
// the log keeps one writer.
class LogSink {
public:
    virtual ~LogSink() = default;
    // One whole line: its level, and its pieces as the stream writes them (control
    // characters written as "\xNN"), without the level's prefix.
    virtual void write_line(int level, const std::string& text) = 0;
};
