#pragma once

#include "log/Logger.hpp"

#include <boost/filesystem.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace wire_test {

// Bytes of a hexadecimal text; blanks are ignored.
inline std::string unhex(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    std::string bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

// Lower-case hexadecimal of bytes, without blanks.
inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

inline std::string as_string(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A process logger at level INFO into a folder of its own, for as long as it lives.
class LogCapture {
public:
    LogCapture()
        : dir_(boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("orv-unit-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(dir_);
        init_logger(dir_.string(), "unit", false);
        get_logger()->set_level(LOG_INFO);
    }
    ~LogCapture()
    {
        release_logger();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The level-prefixed lines written so far.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::ifstream file((dir_ / "unit.log").string());
        std::string line;
        while (std::getline(file, line))
            if (!line.empty() && line[0] == '[')
                result.push_back(line);
        return result;
    }
    // The lines at or above WARNING, but for commands nobody waited for: tests run side by side,
    // and a re-send of another test may reach a port that this one holds now.
    std::vector<std::string> problems() const
    {
        std::vector<std::string> result;
        for (const std::string& line : lines())
            if (line.rfind("[INFO]", 0) != 0 && line.rfind("[NOTIFY]", 0) != 0 &&
                line.rfind("[WARNING]: Not handled command:", 0) != 0)
                result.push_back(line);
        return result;
    }

private:
    boost::filesystem::path dir_;
};

} // namespace wire_test
