#pragma once

#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>

namespace http {

// A buffered message (B) whose body goes into a file as it arrives; the body text stays
// empty. The file is closed when the message completes.
template <class B> class FileBufferedMessage : public B {
public:
    // Opens the file for binary output, truncating it; says so on standard output when
    // that fails (the message is usable either way, and sink_good is false).
    explicit FileBufferedMessage(const std::string& path)
        : file_(path, std::ios::out | std::ios::binary | std::ios::trunc)
    {
        if (!file_.good())
            std::cout << "Write file failed!" << std::endl;
    }

    // Writes the bytes while the file is good, drops them otherwise.
    void write(const char* data, std::size_t size) override
    {
        if (file_.good())
            file_.write(data, static_cast<std::streamsize>(size));
    }
    // False when the file could not be opened, written or closed.
    bool sink_good() const override { return file_.good(); }
    // The download is complete: closes the file (a failed close marks it failed).
    void on_complete() override
    {
        if (file_.good())
            file_.close();
    }
    // Closes the file, then releases the body's and the headers' storage.
    void reset_buffers() override
    {
        on_complete();
        B::reset_buffers();
    }

private:
    std::ofstream file_;
};

} // namespace http
