#pragma once

#include "http/HttpParam.hpp"

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace orvantis {

class HttpPageConfig;

// Fetches chains of web pages described by an HPC file (see HttpPageConfig) and cuts a
// text out of the last page of each with regular expressions (Perl syntax, ignoring
// case): each page is fetched and narrowed by its patterns, and the text found can be
// the URL ("{MATCH}") of the next page. The requests are synchronous: they run the I/O
// service until their answer is there, so other handlers of that service run meanwhile.
class HttpPageParser {
public:
    // The most pages one chain may have; a longer chain, or a loop of "next" names, fails.
    static constexpr std::size_t MAX_CHAIN_PAGES = 32;

    // No configuration and a time-out of 0 until a file has been loaded.
    explicit HttpPageParser(boost::asio::io_service& io_service);
    virtual ~HttpPageParser();
    HttpPageParser(const HttpPageParser&) = delete;
    HttpPageParser& operator=(const HttpPageParser&) = delete;

    // Loads the HPC file (load_hpc_file) into a new configuration and makes it current,
    // with the time-out System.timeout (default 10 s); on failure false, and the current
    // configuration stays.
    bool load_config(const std::string& file_name, bool ciphered);
    // Runs every chain named in System.all (names separated by commas) and adds their
    // texts to texts; the number of texts then held, or the first failing chain's code
    // (the chains before it have added theirs). 130 without configuration or names.
    int parse_all(std::set<std::string>& texts);
    // Runs the chain that begins with page; matched stands for a URL "{MATCH}" of that
    // page. 0 with the last page's text in result, else a status code: 130 without
    // configuration, for a bad pattern or a chain too long; 45 for a page without URL;
    // 52 when a pattern finds nothing; the HTTP client's code for a failed request.
    int parse_page(const std::string& page, std::string& result, const std::string& matched);
    // Appends (key less prefix, value) for every key of section that begins with prefix,
    // in the file's order; returns the list's size, or 0 (list unchanged) when there is
    // no such key or no configuration.
    int collect_params(const std::string& section, const std::string& prefix,
                       http_param_list& list) const;

    // The current configuration; empty until a file has been loaded.
    const boost::shared_ptr<HttpPageConfig>& config() const { return config_; }
    // The time-out of every request in seconds.
    int timeout() const { return timeout_; }

private:
    int do_run_chain(const HttpPageConfig& config, int timeout, const std::string& first,
                     std::string& result, const std::string& matched);
    int do_walk_chain(const HttpPageConfig& config, const std::string& first,
                      std::vector<std::string>& pages) const;
    int do_fetch_page(const HttpPageConfig& config, int timeout, const std::string& page,
                      const std::string& matched, std::string& text);
    static int do_match_page(const HttpPageConfig& config, const std::string& page,
                             std::string& text);
    static int do_collect(const HttpPageConfig& config, const std::string& section,
                          const std::string& prefix, http_param_list& list);

    boost::asio::io_service& io_service_;
    boost::shared_ptr<HttpPageConfig> config_;
    int timeout_ = 0;
};

} // namespace orvantis
