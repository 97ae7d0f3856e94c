/*
 * Runs chains of web pages described by a configuration: each page is fetched, cut down by its
 * patterns, and the text left is handed to the next page, where it can serve as the URL. parse_all
 * and parse_page both go through do_run_chain, which first lists the chain's pages and then
 * alternates do_fetch_page and do_match_page until one fails or the last page is done. A
 * configuration must be loaded first. A request runs the I/O service, whose handlers may replace
 * config_ and timeout_, so a run works on its own copies.
 */
#include "http/HttpPageParser.hpp"

#include "http/HttpFetch.hpp"
#include "http/HttpPageConfig.hpp"
#include "http/UrlLogText.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"

#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include <cstring>

namespace orvantis {

namespace {

const char MATCHED_URL[] = "{MATCH}";

// Narrows text to the first group of the pattern's first match ("" when the pattern has
// no group or the group took no part). The search stops at the first NUL byte. 130 for
// a pattern that does not compile, 52 when nothing is found or the search gave up.
int narrow_to_match(const std::string& pattern, std::string& text)
{
    boost::regex expression;
    try {
        expression.assign(pattern, boost::regex::perl | boost::regex::icase);
    } catch (const std::exception& e) {
        log_error("Invalid match pattern:", pattern, ",error:", e.what());
        return VMR_CONFIGURE_ERROR;
    }
    const char* const begin = text.c_str();
    boost::cmatch found;
    try {
        // Empty text fails before the search, so even a pattern that can match nothing, such as
        // a*, gives 52 here.
        if (text.empty() ||
            !boost::regex_search(begin, begin + std::strlen(begin), found, expression)) {
            log_error("Match html failed:", pattern);
            return VMR_NO_MATCHED_DATA;
        }
    } catch (const std::exception& e) {
        // The library gives up on matches too complex to finish.
        log_error("Match html failed:", pattern, ",error:", e.what());
        return VMR_NO_MATCHED_DATA;
    }
    // str() copies the group before text is overwritten, which matters because found points into
    // text. For example, id=(\d+) on "<a ID=42>" leaves "42"; a pattern without a group leaves "",
    // and a further pattern then fails with 52.
    text = found.size() > 1 && found[1].matched ? found[1].str() : std::string();
    return VMR_CMD_EXEC_OK;
}

} // namespace

// Only a reference is kept, so the I/O service must outlive the parser.
HttpPageParser::HttpPageParser(boost::asio::io_service& io_service) : io_service_(io_service) {}

HttpPageParser::~HttpPageParser() = default;

bool HttpPageParser::load_config(const std::string& file_name, bool ciphered)
{
    const boost::shared_ptr<HttpPageConfig> config = boost::make_shared<HttpPageConfig>();
    if (!load_hpc_file(*config, file_name, ciphered))
        return false;
    // The member changes only after the file has loaded, and a run in progress keeps the old
    // object alive through its own pointer.
    config_ = config;
    timeout_ = config->get_int("System.timeout", 10);
    return true;
}

int HttpPageParser::parse_all(std::set<std::string>& texts)
{
    // Held for the whole run: a nested handler may load another configuration meanwhile.
    const boost::shared_ptr<HttpPageConfig> config = config_;
    const int timeout = timeout_;
    if (!config)
        return VMR_CONFIGURE_ERROR;
    std::vector<std::string> names;
    if (get_list(*config, "System.all", names, ",") == 0) {
        log_error("parse_all due to config failed,NO System.all keys.");
        return VMR_CONFIGURE_ERROR;
    }
    for (const std::string& name : names) {
        std::string text;
        const int code = do_run_chain(*config, timeout, name, text, std::string());
        if (code != VMR_CMD_EXEC_OK)
            return code;
        // The set keeps equal texts once and also counts those the caller passed in: with one text
        // held before and two chains that both give a new "x", the result is 2.
        texts.insert(text);
    }
    return static_cast<int>(texts.size());
}

int HttpPageParser::parse_page(const std::string& page, std::string& result,
                               const std::string& matched)
{
    const boost::shared_ptr<HttpPageConfig> config = config_;
    if (!config)
        return VMR_CONFIGURE_ERROR;
    return do_run_chain(*config, timeout_, page, result, matched);
}

int HttpPageParser::collect_params(const std::string& section, const std::string& prefix,
                                   http_param_list& list) const
{
    return config_ ? do_collect(*config_, section, prefix, list) : 0;
}

int HttpPageParser::do_run_chain(const HttpPageConfig& config, int timeout,
                                 const std::string& first, std::string& result,
                                 const std::string& matched)
{
    std::vector<std::string> pages;
    int code = do_walk_chain(config, first, pages);
    std::string text = matched;
    for (auto page = pages.begin(); code == VMR_CMD_EXEC_OK && page != pages.end(); ++page) {
        std::string found;
        code = do_fetch_page(config, timeout, *page, text, found);
        if (code == VMR_CMD_EXEC_OK)
            code = do_match_page(config, *page, found);
        text.swap(found);
    }
    // A failed chain leaves the caller's result as it was.
    if (code == VMR_CMD_EXEC_OK)
        result = text;
    return code;
}

// The chain's page names follow from the configuration alone, so a chain that is too
// long, or never ends, is refused before anything is fetched.
int HttpPageParser::do_walk_chain(const HttpPageConfig& config, const std::string& first,
                                  std::vector<std::string>& pages) const
{
    pages.assign(1, first);
    for (;;) {
        const std::string next = config.get_string(pages.back() + ".next", "");
        if (next.empty())
            return VMR_CMD_EXEC_OK;
        // Tested only once a further page is named, so 32 pages pass and a 33rd is refused. Pages
        // a and b that name each other fill the list to 32 and end here.
        if (pages.size() == MAX_CHAIN_PAGES) {
            log_error("Page chain too long,page:", first,
                      ",limit:", static_cast<unsigned long>(MAX_CHAIN_PAGES));
            return VMR_CONFIGURE_ERROR;
        }
        pages.push_back(next);
    }
}

int HttpPageParser::do_fetch_page(const HttpPageConfig& config, int timeout,
                                  const std::string& page, const std::string& matched,
                                  std::string& text)
{
    std::string url = config.get_string(page + ".url", "");
    // The whole value must equal the marker; inside a longer URL it stays plain text. When the
    // text handed on is empty, the next test ends the chain.
    if (url == MATCHED_URL)
        url = matched;
    if (url.empty())
        return VMR_DATA_INVALID;
    const http_params_ptr headers = boost::make_shared<http_param_list>();
    // The shared headers come first and the page's own are appended, so a name present in both
    // sections stands in the list twice.
    do_collect(config, "System", "header_", *headers);
    do_collect(config, page, "header_", *headers);
    int code;
    // Any value other than exactly GET posts, with an empty parameter list when the page has no
    // param_ keys.
    if (config.get_string(page + ".method", "GET") == "GET") {
        code = http_get_sync(io_service_, url, text, headers, timeout);
    } else {
        const http_params_ptr parameters = boost::make_shared<http_param_list>();
        do_collect(config, page, "param_", *parameters);
        code = http_post_sync(io_service_, url, text, parameters, headers, timeout);
    }
    if (code != VMR_CMD_EXEC_OK)
        log_error("parse http failed:", get_status_message(code),
                  ",url:", outside(url_log_text(url)));
    return code;
}

int HttpPageParser::do_match_page(const HttpPageConfig& config, const std::string& page,
                                  std::string& text)
{
    http_param_list patterns;
    do_collect(config, page, "match_", patterns);
    // Each pattern works on what the one before it left; a page without patterns keeps its whole
    // text.
    for (const http_param_pair& pattern : patterns) {
        const int code = narrow_to_match(pattern.value, text);
        if (code != VMR_CMD_EXEC_OK)
            return code;
    }
    return VMR_CMD_EXEC_OK;
}

int HttpPageParser::do_collect(const HttpPageConfig& config, const std::string& section,
                               const std::string& prefix, http_param_list& list)
{
    std::vector<std::string> keys;
    if (config.get_section_keys(section, prefix, keys) == 0) {
        log_info("No prefix items for name:", section, ",prefix:", prefix);
        return 0;
    }
    // The prefix is cut from the stored name, so header_Accept is added as Accept.
    for (const std::string& key : keys)
        add_http_param(list, key.substr(prefix.size()), config.get_string(section + "." + key, ""));
    // Pairs held before the call count too: 2 held and 3 added give 5.
    return static_cast<int>(list.size());
}

} // namespace orvantis
