#pragma once

#include "config/FileConfigure.hpp"

#include <string>

namespace orvantis {

// The configuration of the page scraper: an HPC file, INI text that names the pages of
// each chain (their URL, method, headers, form parameters, match patterns and next page).
// Always made without a file name and filled by load_hpc_file.
class HttpPageConfig : public FileConfigure {
public:
    HttpPageConfig();
};

// Reads the HPC file "<executable's folder>/<file_name>", deciphers it as a whole with
// decrypt_text when ciphered is set, and parses it into config. False, with an ERROR
// line and config unchanged, when the file cannot be read, does not decipher or is not
// valid INI; the text of the file is never logged.
bool load_hpc_file(HttpPageConfig& config, const std::string& file_name, bool ciphered);

} // namespace orvantis
