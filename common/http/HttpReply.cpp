/*
 * Builds complete replies for a small HTTP server and lays them out for sending. The builders go
 * through make_reply, which sets the status, the content and two headers that describe it;
 * to_buffers then lists the pieces in wire order without copying their text. Status line and stock
 * page are looked up separately by code, each with its own fallback. write_header_block writes the
 * same header layout to a stream, below a first line given by the caller.
 */
#include "http/HttpReply.hpp"

#include <boost/format.hpp>

#include <map>

namespace http {

namespace {

const char CRLF[] = "\r\n";
const char NAME_VALUE_SEPARATOR[] = ": ";

const char CONTENT_LENGTH[] = "Content-Length";
const char CONTENT_TYPE[] = "Content-Type";
const char HTML_TYPE[] = "text/html";
const char JSONP_TYPE[] = "application/javascript; charset=utf-8";

const char SERVICE_UNAVAILABLE_PAGE[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>"
    "<title>Service Unavailable</title></head><body><h1>503 Service Unavailable.Maybe you "
    "client NOT logged in yet!</h1></body></html>";
const char ERROR_PAGE[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>"
    "<title>访问出错!</title></head><body><h1>%1%</h1></body></body></html>";
// Filled by boost::format: %1% is the address the browser goes to after 4 seconds, %2% the
// message. A further percent sign in this text would have to be doubled.
const char REDIRECT_PAGE[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>"
    "<meta http-equiv=\"refresh\" content=\"4;url=%1%\"><title></title></head>"
    "<body>由于错误:%2%,正转向用户离线设置,请稍后...</body></html>";

// Must be a key of status_lines, since status_to_buffer uses the entry it finds for it without a
// second test.
const int FALLBACK_STATUS = 500;

// The status lines, built once.
const std::map<int, std::string>& status_lines()
{
    // Initialised on first use, once even with several threads, and not changed afterwards, so
    // buffers that point into its strings stay valid. The entry for 404 is "HTTP/1.0 404 Not
    // Found" plus CR LF.
    static const std::map<int, std::string> lines = [] {
        const std::pair<int, const char*> reasons[] = {
            {200, "OK"},
            {201, "Created"},
            {202, "Accepted"},
            {204, "No Content"},
            {300, "Multiple Choices"},
            {301, "Moved Permanently"},
            {302, "Moved Temporarily"},
            {304, "Not Modified"},
            {400, "Bad Request"},
            {401, "Unauthorized"},
            {403, "Forbidden"},
            {404, "Not Found"},
            {500, "Internal Server Error"},
            {501, "Not Implemented"},
            {502, "Bad Gateway"},
            {503, "Service Unavailable"},
        };
        std::map<int, std::string> built;
        for (const auto& reason : reasons)
            built[reason.first] =
                "HTTP/1.0 " + std::to_string(reason.first) + " " + reason.second + CRLF;
        return built;
    }();
    return lines;
}

std::string plain_page(const char* title, const char* heading)
{
    return std::string("<html><head><title>") + title + "</title></head><body><h1>" + heading +
           "</h1></body></html>";
}

// A builder's record: status, content and the two headers.
http_reply make_reply(int status, const std::string& content, const char* type)
{
    http_reply reply;
    reply.status = status;
    reply.content = content;
    // The length is in bytes, not characters: a Chinese character that takes three bytes in UTF-8
    // counts as 3. Content changed after this point no longer fits the header.
    reply.headers.push_back(header(CONTENT_LENGTH, std::to_string(content.size())));
    reply.headers.push_back(header(CONTENT_TYPE, type));
    return reply;
}

} // namespace

boost::asio::const_buffer status_to_buffer(int status)
{
    const std::map<int, std::string>& lines = status_lines();
    std::map<int, std::string>::const_iterator line = lines.find(status);
    // 601 has no entry, so an error_reply goes out with the 500 line although its status field
    // says 601.
    if (line == lines.end())
        line = lines.find(FALLBACK_STATUS);
    return boost::asio::buffer(line->second);
}

std::string stock_body(int status)
{
    switch (status) {
    case 200:
        return std::string();
    case 201:
        return plain_page("Created", "201 Created");
    case 202:
        return plain_page("Accepted", "202 Accepted");
    case 204:
        return plain_page("No Content", "204 Content");
    case 300:
        return plain_page("Multiple Choices", "300 Multiple Choices");
    case 301:
        return plain_page("Moved Permanently", "301 Moved Permanently");
    case 302:
        return plain_page("Moved Temporarily", "302 Moved Temporarily");
    case 304:
        return plain_page("Not Modified", "304 Not Modified");
    case 400:
        return plain_page("Bad Request", "400 Bad Request");
    case 401:
        return plain_page("Unauthorized", "401 Unauthorized");
    case 403:
        return plain_page("Forbidden", "403 Forbidden");
    case 404:
        return plain_page("Not Found", "404 Not Found");
    case 501:
        return plain_page("Not Implemented", "501 Not Implemented");
    case 502:
        return plain_page("Bad Gateway", "502 Bad Gateway");
    case 503:
        return SERVICE_UNAVAILABLE_PAGE;
    case 601:
        return ERROR_PAGE;
    // 500 has no case of its own and ends here together with the unlisted codes.
    default:
        return plain_page("Internal Server Error", "500 Internal Server Error");
    }
}

std::vector<boost::asio::const_buffer> http_reply::to_buffers() const
{
    std::vector<boost::asio::const_buffer> buffers;
    // Four pieces for each header plus status line, blank line and content: two headers give 11.
    buffers.reserve(headers.size() * 4 + 3);
    buffers.push_back(status_to_buffer(status));
    // Taken by reference, because buffers into a loop copy would dangle after each round.
    for (const header& line : headers) {
        buffers.push_back(boost::asio::buffer(line.first));
        // The explicit length 2 leaves out the array's terminating NUL, which would otherwise be
        // sent.
        buffers.push_back(boost::asio::buffer(NAME_VALUE_SEPARATOR, 2));
        buffers.push_back(boost::asio::buffer(line.second));
        buffers.push_back(boost::asio::buffer(CRLF, 2));
    }
    buffers.push_back(boost::asio::buffer(CRLF, 2));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

http_reply http_reply::stock_reply(int status)
{
    return make_reply(status, stock_body(status), HTML_TYPE);
}

http_reply http_reply::redirect_reply(const std::string& message, const std::string& url)
{
    return make_reply(200, (boost::format(REDIRECT_PAGE) % url % message).str(), HTML_TYPE);
}

http_reply http_reply::jsonp_reply(const std::string& json, const std::string& callback)
{
    // With the callback cb, {"a":1} becomes cb({"a":1}); and without one the JSON goes out bare
    // under the same script type.
    return make_reply(200, callback.empty() ? json : callback + "(" + json + ");", JSONP_TYPE);
}

http_reply http_reply::error_reply(const std::string& message)
{
    return make_reply(601, (boost::format(ERROR_PAGE) % message).str(), HTML_TYPE);
}

std::ostream& write_header_block(std::ostream& out, const std::string& first_line,
                                 const header_list& headers)
{
    // first_line must come without CR LF, which is added here; the line from status_to_buffer
    // already ends with it.
    out << first_line << CRLF;
    for (const header& line : headers)
        out << line.first << NAME_VALUE_SEPARATOR << line.second << CRLF;
    return out << CRLF;
}

} // namespace http
