#include "config/FileConfigure.hpp"

#include "log/Logger.hpp"
#include "util/PathUtil.hpp"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>

namespace orvantis {

namespace {

std::string choose_file(const std::string& name)
{
    if (name[0] == '/')
        return name;
    const std::string beside = get_full_path(name);
    boost::system::error_code error;
    if (boost::filesystem::exists(beside, error))
        return beside;
    return name;
}

} // namespace

FileConfigure::FileConfigure(const std::string& file_name) : tree_(new boost::property_tree::ptree)
{
    if (file_name.empty()) {
        log_info("FileConfigure used with NO filename.");
        return;
    }
    file_name_ = choose_file(file_name);
    boost::system::error_code error;
    if (!boost::filesystem::exists(file_name_, error)) {
        log_warning("FileConfigure 's filename not exist:", file_name);
        return;
    }
    try {
        boost::property_tree::read_ini(file_name_, *tree_);
        log_info("Using configure file :", boost::filesystem::absolute(file_name_));
    } catch (const boost::property_tree::ini_parser_error& e) {
        tree_->clear();
        log_error("Parse ini error:", e.message(), ",filename:", file_name);
    }
}

FileConfigure::~FileConfigure() = default;

template <class T> T FileConfigure::get_value(const std::string& key, const T& default_value) const
{
    const boost::optional<T> value = tree_->get_optional<T>(key);
    if (!value) {
        log_info("Configure Not have key:", key);
        return default_value;
    }
    return *value;
}

std::string FileConfigure::get_string(const std::string& key, const std::string& default_value) const
{
    return get_value<std::string>(key, default_value);
}

int FileConfigure::get_int(const std::string& key, int default_value) const
{
    return get_value<int>(key, default_value);
}

unsigned FileConfigure::get_uint(const std::string& key, unsigned default_value) const
{
    return get_value<unsigned>(key, default_value);
}

int update_port(const FileConfigure* config)
{
    return config ? config->get_int("Update.port", 9139) : 9139;
}

} // namespace orvantis
