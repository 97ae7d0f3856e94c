// Extracts random archive bytes into a scratch folder, keeping the entries' folders for
// inputs of even length and names only for odd ones. Besides crashing, it fails when
// anything is left beside the output folder, up to two levels above it.
#include "package/CUnzipper.hpp"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <stdlib.h>

namespace fs = boost::filesystem;

namespace {

// root/input.zip and root/up/up/out, removed when the process ends.
class Scratch {
public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "orv-unzip-fuzz-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            std::abort();
        root_ = pattern;
        archive_ = (root_ / "input.zip").string();
        out_ = root_ / "up" / "up" / "out";
        fs::create_directories(out_.parent_path());
    }
    ~Scratch()
    {
        boost::system::error_code error;
        fs::remove_all(root_, error);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    void run(const std::uint8_t* data, std::size_t size)
    {
        std::ofstream(archive_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        unzip_archive(archive_, out_.string(), size % 2 == 1);
        check_nothing_beside(root_, {"input.zip", "up"});
        check_nothing_beside(root_ / "up", {"up"});
        check_nothing_beside(root_ / "up" / "up", {"out"});
        fs::remove_all(out_);
    }

private:
    static void check_nothing_beside(const fs::path& folder, const std::set<std::string>& names)
    {
        for (fs::directory_iterator it(folder), end; it != end; ++it)
            if (!names.count(it->path().filename().string())) {
                std::fprintf(stderr, "an entry escaped into %s\n", folder.c_str());
                std::abort();
            }
    }

    fs::path root_;
    std::string archive_;
    fs::path out_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The extractor's two messages go to standard output; libFuzzer reports on stderr.
    return std::freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Scratch scratch;
    scratch.run(data, size);
    return 0;
}
