/*
 * Collects a script's headers, form parameters and time-out and passes them to the synchronous
 * HTTP helpers. The helper writes the text and returns a code, which report turns into the boolean
 * result, logging each failure.
 */
#include "script/ScriptHttpRequest.hpp"

#include "http/HttpFetch.hpp"
#include "http/UrlLogText.hpp"
#include "log/Logger.hpp"
#include "log/OutsideText.hpp"
#include "log/StatusCodes.hpp"

#include <boost/make_shared.hpp>

namespace orvantis {
namespace update {

namespace {

void append_pair(http_params_ptr& list, const std::string& name, const std::string& value)
{
    // The list is made with its first pair, so a request without headers or parameters hands the
    // helpers a null pointer.
    if (!list)
        list = boost::make_shared<http_param_list>();
    add_http_param(*list, name, value);
}

} // namespace

void ScriptHttpRequest::add_parameter(const std::string& name, const std::string& value)
{
    append_pair(parameters_, name, value);
}

void ScriptHttpRequest::add_header(const std::string& name, const std::string& value)
{
    append_pair(headers_, name, value);
}

bool ScriptHttpRequest::set_timeout(int seconds)
{
    if (seconds <= 0)
        return false;
    timeout_ = seconds;
    return true;
}

bool ScriptHttpRequest::get(boost::asio::io_service& io_service, const std::string& url,
                            std::string& text) const
{
    // Parameters take no part in a GET; they stay stored for a later post.
    return report(http_get_sync(io_service, url, text, headers_, timeout_), "get", url);
}

bool ScriptHttpRequest::post(boost::asio::io_service& io_service, const std::string& url,
                             std::string& text) const
{
    return report(http_post_sync(io_service, url, text, parameters_, headers_, timeout_),
                  "post", url);
}

bool ScriptHttpRequest::report(int code, const char* method, const std::string& url)
{
    // Success is this one code; any other is logged and gives false, while the caller's text stays
    // as the helper left it.
    if (code == VMR_CMD_EXEC_OK)
        return true;
    log_warning("Http request ", method, " failed for:", outside(url_log_text(url)),
                ",error:", get_status_message(code));
    return false;
}

} // namespace update
} // namespace orvantis
