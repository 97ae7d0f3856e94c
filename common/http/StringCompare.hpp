#pragma once

#include "http/HttpHeader.hpp"

#include <string>

namespace http {

// Case-insensitive comparisons of two texts up to their first NUL byte: ASCII letters
// fold, other bytes compare by value (strcasecmp).
int compare_nocase(const std::string& left, const std::string& right);
bool equals_nocase(const std::string& left, const std::string& right);
bool less_nocase(const std::string& left, const std::string& right);
bool less_equal_nocase(const std::string& left, const std::string& right);
bool greater_nocase(const std::string& left, const std::string& right);
bool greater_equal_nocase(const std::string& left, const std::string& right);
// A header's name against a text.
bool equals_nocase(const header& line, const std::string& name);
// The text as these comparisons see it: up to its first NUL byte, ASCII letters in lower
// case; two texts compare equal exactly when their folded forms are the same.
std::string fold_nocase(const std::string& text);

} // namespace http
