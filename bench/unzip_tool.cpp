// Unpacks one archive with unzip_archive, keeping the entries' folders, and prints the
// seconds it took ("seconds 1.234"); exits 1 when the extraction fails.
//   unzip_tool ARCHIVE FOLDER
#include "package/CUnzipper.hpp"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: unzip_tool ARCHIVE FOLDER\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const bool unpacked = unzip_archive(argv[1], argv[2], false);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    std::printf("seconds %.3f\n", elapsed.count());
    return unpacked ? 0 : 1;
}
