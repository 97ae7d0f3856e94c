#pragma once

#include <vector>

namespace boost {
namespace application {

// The argument vector: argc pointers to the strings of main (not copied).
template <class CharType> class args_ {
public:
    args_(int argc, CharType *argv[]) : argv_(argv, argv + (argc > 0 ? argc : 0)) {}

    int argc() const { return static_cast<int>(argv_.size()); }
    const std::vector<CharType *> &arg_vector() const { return argv_; }

private:
    std::vector<CharType *> argv_;
};

} // namespace application
} // namespace boost
