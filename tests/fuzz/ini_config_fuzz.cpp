// Fuzzes FileConfigure's reader with INI text. The text is loaded as text and, written to
// a file, through the constructor: both must give the same tree, or neither any. Every
// key read is then asked for through each typed getter, JSON included; a tree read is
// saved and read back unchanged, and a value set is read back as set.
#include "config/FileConfigure.hpp"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using orvantis::FileConfigure;

namespace {

// A folder of this process's own, on tmpfs when there is one: saving syncs the file.
boost::filesystem::path& work_folder()
{
    static boost::filesystem::path folder;
    return folder;
}

void remove_work_folder()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(work_folder(), ignored);
}

std::string work_file(const char* name) { return (work_folder() / name).string(); }

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A key's path names its section and key only when neither holds the path separator.
bool plain_path(const std::string& section, const std::string& key)
{
    return section.find('.') == std::string::npos && key.find('.') == std::string::npos;
}

void read_every_getter(FileConfigure& config, const std::string& path, bool plain,
                       const std::string& data)
{
    const std::string value = config.get_string(path, "\x01missing");
    if (plain && value != data)
        std::abort();
    const int number = config.get_int(path, 7);
    if (orvantis::has_int(config, path) && number != config.get_int(path, 8))
        std::abort();
    (void)config.get_uint(path, 7);
    (void)config.get_trimmed_string(path, "");
    (void)orvantis::has_key(config, path);
    std::vector<std::string> pieces;
    (void)orvantis::get_list(config, path, pieces, ",; ");
    const boost::shared_ptr<Json::Value> kept = config.get_json(path, true);
    if (kept && config.get_json(path, false) != kept)
        std::abort(); // a kept value is the cached one
}

void read_every_key(FileConfigure& config)
{
    // Copied: the getters never change the tree, but set_string below does.
    const boost::property_tree::ptree tree = config.tree();
    for (const auto& top : tree) {
        // A key before any section, or a section of keys.
        read_every_getter(config, top.first, top.first.find('.') == std::string::npos,
                          top.second.data());
        std::vector<std::string> names;
        const std::size_t count = config.get_section_keys(top.first, "", names);
        if (top.first.find('.') == std::string::npos && count != top.second.size())
            std::abort();
        for (const auto& entry : top.second)
            read_every_getter(config, top.first + "." + entry.first,
                              plain_path(top.first, entry.first), entry.second.data());
    }
    (void)orvantis::update_port(&config);
    (void)orvantis::socket_buffer_size(&config);
}

// What a tree read from text saves must read back the same.
void check_save(FileConfigure& config)
{
    const std::string saved = work_file("saved.ini");
    if (!config.save(saved))
        std::abort();
    const FileConfigure back(saved);
    if (back.tree() != config.tree())
        std::abort();
}

void check_set(FileConfigure& config)
{
    for (const auto& top : config.tree()) {
        for (const auto& entry : top.second) {
            if (!plain_path(top.first, entry.first))
                continue;
            const std::string path = top.first + "." + entry.first;
            config.set_string(path, "[1,2]");
            const boost::shared_ptr<Json::Value> json = config.get_json(path, true);
            config.set_int(path, -3);
            if (config.get_string(path, "") != "-3" || config.get_int(path, 0) != -3 ||
                !json || config.get_json(path, true) == json)
                std::abort(); // a value set replaces the cached one
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    boost::system::error_code error;
    const boost::filesystem::path base =
        boost::filesystem::is_directory("/dev/shm", error) ? boost::filesystem::path("/dev/shm")
                                                           : boost::filesystem::temp_directory_path();
    work_folder() = base / boost::filesystem::unique_path("orv-ini-fuzz-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(work_folder());
    std::atexit(remove_work_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    FileConfigure config("");
    const bool loaded = config.load_text(text);

    const std::string file = work_file("config.ini");
    write_file(file, text);
    const FileConfigure from_file(file);
    if (loaded ? from_file.tree() != config.tree() : !from_file.tree().empty())
        std::abort();
    if (!loaded)
        return 0;

    read_every_key(config);
    check_save(config);
    check_set(config);
    return 0;
}
