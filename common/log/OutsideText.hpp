#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>
#include <string_view>

class LogStream;

namespace orvantis {

// A text from outside the daemon (a path, a parameter, a user name, a URL, the body of
// an answer, registration data) as a piece of a log line: at most LIMIT bytes of it,
// then "...(<n> bytes left out)", so that no sender makes one line long.
class OutsideText {
public:
    // The most bytes of the text written.
    static constexpr std::size_t LIMIT = 256;

    explicit OutsideText(std::string_view text);
    // A path, quoted as the log writes paths.
    explicit OutsideText(const boost::filesystem::path& path);

    // The piece as written: the text itself when short enough, else its cut form.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The outside text as a log piece: log_error("Wrong path used:", outside(path)).
OutsideText outside(std::string_view text);
OutsideText outside(const std::string& text);
OutsideText outside(const char* text);
OutsideText outside(const boost::filesystem::path& path);

LogStream& operator<<(LogStream& stream, const OutsideText& text);

} // namespace orvantis
