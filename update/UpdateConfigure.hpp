#pragma once

#include "config/FileConfigure.hpp"

namespace orvantis {
namespace update {

// The daemon's configuration and its update items.
// Stand-in until the items file is built: it holds no items.
class UpdateConfigure : public FileConfigure {
public:
    explicit UpdateConfigure(const std::string& file_name) : FileConfigure(file_name) {}

    // Replaces the items by the content of the items file.
    bool load_items() { return false; }
};

} // namespace update
} // namespace orvantis
