// Downloads one URL into a file with http_get_to_file, as the update engine fetches a
// package, and reports how long it took and the process's peak resident memory.
//   http_download URL FILE [TIMEOUT_SECONDS]
// Prints "code C seconds S bytes B hwm_kib K" and exits 0 only for code 0.
#include "http/HttpFetch.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// VmHWM of this process in KiB, 0 when /proc does not tell.
long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: http_download URL FILE [TIMEOUT_SECONDS]\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::string file = argv[2];
    const int timeout = argc > 3 ? std::atoi(argv[3]) : 10;

    boost::asio::io_service io_service;
    int code = -1;
    const auto started = std::chrono::steady_clock::now();
    orvantis::http_get_to_file(
        io_service, url, file, [&code](int result, const std::string&) { code = result; },
        orvantis::http_params_ptr(), timeout);
    io_service.run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

    boost::system::error_code error;
    const boost::uintmax_t bytes = boost::filesystem::file_size(file, error);
    std::printf("code %d seconds %.6f bytes %llu hwm_kib %ld\n", code, elapsed.count(),
                error ? 0ULL : static_cast<unsigned long long>(bytes), peak_resident_kib());
    return code == 0 ? 0 : 1;
}
