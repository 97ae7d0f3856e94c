// The daemon's entry: answers "--version", chooses the run mode and runs myapp.
#include "myapp.hpp"

#include <atomic>
#include <cstring>
#include <iostream>

namespace {

const int VERSION = 10014;

bool has_argument(int argc, char* argv[], const char* wanted)
{
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    if (has_argument(argc, argv, "--version")) {
        std::cout << "Version is:" << VERSION << std::endl;
        return 1;
    }
    const bool debug = has_argument(argc, argv, "--debug");

    // Stand-in for the start-up framework: no lock, no signal thread, no detaching.
    std::atomic<int> status(1);
    orvantis::update::myapp app(debug, status);
    return app();
}
