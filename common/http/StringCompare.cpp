/*
 * Compares texts without regard to ASCII case. The relational helpers all test the sign of
 * compare_nocase, so they agree on one ordering, and fold_nocase produces a matching key.
 */
#include "http/StringCompare.hpp"

#include <strings.h>

namespace http {

int compare_nocase(const std::string& left, const std::string& right)
{
    // Passing c_str() is what ends the comparison at the first NUL byte.
    return ::strcasecmp(left.c_str(), right.c_str());
}

bool equals_nocase(const std::string& left, const std::string& right)
{
    return compare_nocase(left, right) == 0;
}

bool less_nocase(const std::string& left, const std::string& right)
{
    return compare_nocase(left, right) < 0;
}

bool less_equal_nocase(const std::string& left, const std::string& right)
{
    return compare_nocase(left, right) <= 0;
}

bool greater_nocase(const std::string& left, const std::string& right)
{
    return compare_nocase(left, right) > 0;
}

bool greater_equal_nocase(const std::string& left, const std::string& right)
{
    return compare_nocase(left, right) >= 0;
}

bool equals_nocase(const header& line, const std::string& name)
{
    return equals_nocase(line.first, name);
}

std::string fold_nocase(const std::string& text)
{
    // Built from c_str() to cut at the first NUL as compare_nocase does; otherwise texts that
    // compare equal could fold differently.
    std::string folded(text.c_str());
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

} // namespace http
