#pragma once

#include <string>

namespace boost {
namespace application {

// One path text, empty when made.
class default_path_impl {
public:
    const std::string &text() const { return text_; }
    void text(const std::string &text) { text_ = text; }

private:
    std::string text_;
};

} // namespace application
} // namespace boost
