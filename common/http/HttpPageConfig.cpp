#include "http/HttpPageConfig.hpp"

#include "log/Logger.hpp"
#include "util/CipherUtil.hpp"
#include "util/PathUtil.hpp"


#include <fstream>

namespace orvantis {

namespace {

// The whole content of the file; false when it cannot be opened or read.
bool read_hpc_bytes(const std::string& path, std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file.seekg(0, std::ios::end))
        return false;
    const std::streamoff size = file.tellg();
    if (size < 0 || !file.seekg(0, std::ios::beg))
        return false;
    bytes.resize(static_cast<std::size_t>(size));
    return static_cast<bool>(file.read(&bytes[0], size));
}

} // namespace

HttpPageConfig::HttpPageConfig() : FileConfigure(std::string()) {}

bool load_hpc_file(HttpPageConfig& config, const std::string& file_name, bool ciphered)
{
    const std::string path = get_selfdir() + "/" + file_name;
    std::string text;
    if (!read_hpc_bytes(path, text)) {
        log_error("Read HPC config file failed:", path);
        return false;
    }
    if (ciphered) {
        std::string plain;
        try {
            decrypt_text(text, plain);
        } catch (const std::exception&) {
            log_error("Decrypt HPC file failed:", path);
            return false;
        }
        text.swap(plain);
    }
    // A syntax error names the file, never the text: it may hold deciphered secrets.
    return config.load_text(text, path);
}

} // namespace orvantis
