#pragma once

namespace orvantis {

// A base for the family's command classes; it holds nothing.
class Commands {
public:
    virtual ~Commands();
};

} // namespace orvantis
