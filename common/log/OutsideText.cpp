/*
 * Turns outside text into a log piece of bounded length. The constructors cut the text once and
 * store the result; the stream operator passes it on as a string, so LogStream still escapes its
 * control characters.
 */
#include "log/OutsideText.hpp"

#include "log/LogStream.hpp"

#include <sstream>

namespace orvantis {
namespace {

bool is_continuation(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

// The text cut at LIMIT bytes, never inside a UTF-8 sequence, with the count of the
// bytes left out.
std::string cut(std::string_view text)
{
    if (text.size() <= OutsideText::LIMIT)
        return std::string(text);
    std::size_t kept = OutsideText::LIMIT;
    // Steps back while the first byte left out continues a character, at most three times, as a
    // UTF-8 sequence has no more continuation bytes. If a 300-byte text has a three-byte character
    // at 255 to 257, kept goes from 256 to 255 and 45 bytes are reported left out.
    for (int back = 0;
         back < 3 && kept > 0 && is_continuation(static_cast<unsigned char>(text[kept])); ++back)
        --kept;
    std::string piece(text.substr(0, kept));
    piece += "...(";
    piece += std::to_string(text.size() - kept);
    piece += " bytes left out)";
    return piece;
}

std::string quoted(const boost::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}

} // namespace

OutsideText::OutsideText(std::string_view text) : text_(cut(text)) {}

// Quoted before the cut, so the quotes count towards LIMIT and a cut path loses its closing one.
OutsideText::OutsideText(const boost::filesystem::path& path) : text_(cut(quoted(path))) {}

OutsideText outside(std::string_view text)
{
    return OutsideText(text);
}

OutsideText outside(const std::string& text)
{
    return OutsideText(std::string_view(text));
}

OutsideText outside(const char* text)
{
    return OutsideText(std::string_view(text));
}

OutsideText outside(const boost::filesystem::path& path)
{
    return OutsideText(path);
}

LogStream& operator<<(LogStream& stream, const OutsideText& text)
{
    return stream << text.text();
}

} // namespace orvantis
