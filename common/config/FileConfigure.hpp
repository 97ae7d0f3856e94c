#pragma once

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <string>

namespace orvantis {

// An INI configuration file read into a property tree; keys are "Section.key".
class FileConfigure {
public:
    // Reads the file when it exists; a relative name is looked for beside the
    // executable first, then in the working directory.
    explicit FileConfigure(const std::string& file_name);
    virtual ~FileConfigure();
    FileConfigure(const FileConfigure&) = delete;
    FileConfigure& operator=(const FileConfigure&) = delete;

    // The key's text, or the default (logged at INFO) when the key is missing.
    std::string get_string(const std::string& key, const std::string& default_value) const;
    // The key's value as a whole number, or the default when missing or not a number.
    int get_int(const std::string& key, int default_value) const;
    unsigned get_uint(const std::string& key, unsigned default_value) const;

    // The name the file was read from.
    const std::string& file_name() const { return file_name_; }

private:
    template <class T> T get_value(const std::string& key, const T& default_value) const;

    std::string file_name_;
    std::unique_ptr<boost::property_tree::ptree> tree_;
};

// "Update.port", default 9139; the default when config is null.
int update_port(const FileConfigure* config);

} // namespace orvantis
