#include "http/HttpParam.hpp"
#include "http/HttpReply.hpp"
#include "http/UrlLogText.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string wire_text(const http::http_reply& reply)
{
    std::string text;
    for (const boost::asio::const_buffer& buffer : reply.to_buffers())
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
    return text;
}

std::string buffer_text(const boost::asio::const_buffer& buffer)
{
    return std::string(static_cast<const char*>(buffer.data()), buffer.size());
}

const char PAGE_500[] = "<html><head><title>Internal Server Error</title></head><body><h1>500 "
                        "Internal Server Error</h1></body></html>";

TEST(HttpReply, JsonpWrapsTheTextWhenACallbackIsGiven)
{
    const http::http_reply wrapped = http::http_reply::jsonp_reply("{}", "cb");
    EXPECT_EQ(wrapped.status, 200);
    EXPECT_EQ(wrapped.content, "cb({});");
    EXPECT_EQ(wire_text(wrapped), "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n"
                                  "Content-Type: application/javascript; charset=utf-8\r\n\r\n"
                                  "cb({});");
    const http::http_reply plain = http::http_reply::jsonp_reply("{}", "");
    EXPECT_EQ(plain.content, "{}");
    EXPECT_EQ(plain.headers,
              (http::header_list{{"Content-Length", "2"},
                                 {"Content-Type", "application/javascript; charset=utf-8"}}));
}

TEST(HttpReply, WritesStatusLineHeadersBlankLineAndContentOnly)
{
    http::http_reply empty;
    empty.status = 200;
    EXPECT_EQ(wire_text(empty), "HTTP/1.0 200 OK\r\n\r\n");

    const http::http_reply sized = http::http_reply::stock_reply(404);
    EXPECT_EQ(wire_text(sized), "HTTP/1.0 404 Not Found\r\nContent-Length: 85\r\n"
                                "Content-Type: text/html\r\n\r\n<html><head><title>Not Found"
                                "</title></head><body><h1>404 Not Found</h1></body></html>");
    EXPECT_EQ(http::http_reply::jsonp_reply(std::string(1234, 'x'), "").headers[0].second, "1234");
}

TEST(HttpReply, UnknownCodesFallBackToThe500LineAndPage)
{
    EXPECT_EQ(buffer_text(http::status_to_buffer(418)), "HTTP/1.0 500 Internal Server Error\r\n");
    EXPECT_EQ(buffer_text(http::status_to_buffer(302)), "HTTP/1.0 302 Moved Temporarily\r\n");
    EXPECT_EQ(buffer_text(http::status_to_buffer(503)), "HTTP/1.0 503 Service Unavailable\r\n");
    EXPECT_EQ(http::stock_body(418), PAGE_500);
    EXPECT_EQ(http::stock_body(500), PAGE_500);
    EXPECT_EQ(http::stock_body(200), "");
    EXPECT_EQ(http::stock_body(204), "<html><head><title>No Content</title></head><body><h1>204 "
                                     "Content</h1></body></html>");
    EXPECT_NE(http::stock_body(503).find("<h1>503 Service Unavailable.Maybe you client NOT logged "
                                         "in yet!</h1>"),
              std::string::npos);
}

TEST(HttpReply, ErrorAndRedirectPagesInsertTheirArgumentsVerbatim)
{
    const http::http_reply error = http::http_reply::error_reply("disk %1% full");
    EXPECT_EQ(error.status, 601);
    EXPECT_EQ(error.content,
              "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
              "charset=utf-8\"/><title>访问出错!</title></head><body><h1>disk %1% full</h1>"
              "</body></body></html>");
    EXPECT_EQ(wire_text(error).substr(0, 36), "HTTP/1.0 500 Internal Server Error\r\n");
    EXPECT_EQ(error.headers[0].second, std::to_string(error.content.size()));

    const http::http_reply redirect = http::http_reply::redirect_reply("gone", "http://h/x");
    EXPECT_EQ(redirect.status, 200);
    EXPECT_EQ(redirect.content,
              "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
              "charset=utf-8\"/><meta http-equiv=\"refresh\" content=\"4;url=http://h/x\">"
              "<title></title></head><body>由于错误:gone,正转向用户离线设置,请稍后..."
              "</body></html>");
    EXPECT_EQ(redirect.headers[1], http::header("Content-Type", "text/html"));
}

TEST(HttpReply, WritesAHeaderBlock)
{
    std::ostringstream out;
    http::write_header_block(out, "GET / HTTP/1.1", {{"A", "1"}, {"B", ""}}) << "body";
    EXPECT_EQ(out.str(), "GET / HTTP/1.1\r\nA: 1\r\nB: \r\n\r\nbody");
}

TEST(HttpParam, ListsKeepOrderAndCompareNamesExactly)
{
    orvantis::http_param_list list;
    orvantis::add_http_param(list, "k", "1");
    orvantis::add_http_param(list, "k", "2");
    orvantis::add_http_param(list, "K", "3");
    std::string value;
    EXPECT_TRUE(orvantis::find_http_param(list, "k", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(orvantis::has_http_param(list, "K"));
    EXPECT_FALSE(orvantis::has_http_param(list, "x"));
    orvantis::set_http_param(list, "k", "one");
    orvantis::set_http_param(list, "new", "4");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].value, "one");
    EXPECT_EQ(list[1].value, "2");
    EXPECT_EQ(list[3].name, "new");
}

TEST(HttpParam, UrlEncodesFormStyle)
{
    EXPECT_EQ(orvantis::url_encode("a b&c"), "a+b%26c");
    EXPECT_EQ(orvantis::url_encode("\xc3\xa9"), "%c3%a9");
    EXPECT_EQ(orvantis::url_encode("-._~AZaz09"), "-._~AZaz09");
    EXPECT_EQ(orvantis::url_encode("=/?%+"), "%3d%2f%3f%25%2b");
    EXPECT_EQ(orvantis::url_encode(std::string("a\0b", 3)), "a") << "the text ends at NUL";
    EXPECT_EQ(orvantis::url_host("https://u@h.example:8/x"), "h.example");
    EXPECT_EQ(orvantis::url_host("/relative"), "");
}

TEST(UrlLogText, HidesUserInformationAndQuery)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@host/path?token=1#frag", "http://***@host/path?***#frag"},
        {"https://host:8443/p?a=1&b=2", "https://host:8443/p?***"},
        {"http://host/plain", "http://host/plain"},
        {"http://a@b@host/x", "http://***@host/x"},
        {"http://host/mail@x/y?q", "http://host/mail@x/y?***"},
        {"http://host/p#frag?notquery", "http://host/p#frag?notquery"},
        {"/p?x=http://u@h", "/p?***"},
        {"http://u:p@h:81/a b?k=v", "http://***@h:81/a b?***"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvantis::url_log_text(c.first), c.second) << c.first;
}

} // namespace
