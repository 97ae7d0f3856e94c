/*
 * Feeds HTTP text to the message classes in pieces and checks what they report, then tests the URL
 * splitter and the comparisons that ignore case. A feed can stop short of its input, after the
 * headers and after the message, so feed_piece offers the rest again until all is taken or the
 * message is complete. A feed of zero bytes tells the end of the stream. Malformed input raises
 * http::Error, while a stream that ends early just leaves is_complete false. The file-backed
 * messages parse alike but send the body to a file, whose state sink_good reports.
 */
#include "http/BufferedMessage.hpp"
#include "http/FileBufferedMessage.hpp"
#include "http/HttpError.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpUrl.hpp"
#include "http/StringCompare.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef http::BufferedMessage<http::Request> BufferedRequest;
typedef http::BufferedMessage<http::Response> BufferedResponse;
typedef http::FileBufferedMessage<BufferedResponse> FileResponse;

// Feeds one piece as callers do: the rest again until all of it is consumed, stopping
// at the first completion. Returns what each call consumed.
std::vector<std::size_t> feed_piece(http::Message& message, const std::string& piece)
{
    std::vector<std::size_t> used;
    std::size_t offset = 0;
    // The loop relies on feed taking at least one byte or throwing. An empty piece makes no call
    // at all, so the end of the stream has to be told by a direct feed("", 0).
    while (offset < piece.size() && !message.is_complete()) {
        used.push_back(message.feed(piece.data() + offset, piece.size() - offset));
        offset += used.back();
    }
    return used;
}

std::vector<std::string> one_byte_pieces(const std::string& text)
{
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.push_back(std::string(1, c));
    return pieces;
}

// One row of input and expected state. headers is compared including order and spelling, so
// repeated names have to stay separate entries.
struct FeedCase {
    const char* name;
    bool request;
    std::vector<std::string> pieces;
    // Tell the end of the stream after the pieces.
    bool end_of_stream;
    bool complete;
    http::header_list headers;
    // The body, and for requests the target.
    std::string body;
    std::string url;
};

const char GET_10[] = "GET / HTTP/1.0\r\nHost: a\r\n\r\n";
const char POST_5[] = "POST /f?x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";

const std::vector<FeedCase>& feed_cases()
{
    // In the chunked row the chunk of size 3 is cut after ab; c opens the next piece, and the
    // chunk de makes the body abcde. A response with neither a length nor chunks ends only with
    // the stream, so that row needs end_of_stream to complete, while a 204 completes at its blank
    // line. With Content-Length: 9 and three bytes received the message stays incomplete, but abc
    // can still be read.
    static const std::vector<FeedCase> cases = {
        {"whole request in one call", true, {GET_10}, false, true, {{"Host", "a"}}, "", "/"},
        {"one byte per call",
         true,
         one_byte_pieces(POST_5),
         false,
         true,
         {{"Host", "a"}, {"Content-Length", "5"}},
         "hello",
         "/f?x"},
        {"header name split across calls",
         true,
         {"GET /p HTTP/1.1\r\nHo", "st: a\r\n\r\n"},
         false,
         true,
         {{"Host", "a"}},
         "",
         "/p"},
        {"header value and target split",
         true,
         {"GET /a", "b HTTP/1.1\r\nX: 1", "2\r\n\r\n"},
         false,
         true,
         {{"X", "12"}},
         "",
         "/ab"},
        {"repeated names in any case",
         true,
         {"GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n"},
         false,
         true,
         {{"X-A", "1"}, {"x-a", "2"}},
         "",
         "/"},
        {"an empty value is not stored",
         true,
         {"GET / HTTP/1.1\r\nX-E:\r\nHost: a\r\n\r\n"},
         false,
         true,
         {{"Host", "a"}},
         "",
         "/"},
        {"CR LF pairs after a complete body",
         true,
         {std::string(POST_5) + "\r\n\r\n"},
         false,
         true,
         {{"Host", "a"}, {"Content-Length", "5"}},
         "hello",
         "/f?x"},
        {"body to the end of the stream",
         false,
         {"HTTP/1.0 200 OK\r\n\r\nab", "c"},
         true,
         true,
         {},
         "abc",
         ""},
        {"end of the stream in the headers",
         false,
         {"HTTP/1.1 200 OK\r\nContent-"},
         true,
         false,
         {},
         "",
         ""},
        {"end of the stream in a sized body",
         false,
         {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
         true,
         false,
         {{"Content-Length", "9"}},
         "abc",
         ""},
        {"chunked body in pieces",
         false,
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n2\r\nde\r\n0\r\n",
          "\r\n"},
         false,
         true,
         {{"Transfer-Encoding", "chunked"}},
         "abcde",
         ""},
        {"a further response in the same bytes",
         false,
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 500 Bad\r\n\r\n"},
         false,
         true,
         {{"Content-Length", "2"}},
         "ok",
         ""},
        {"a response without a body",
         false,
         {"HTTP/1.1 204 No Content\r\nA: b\r\n\r\n"},
         false,
         true,
         {{"A", "b"}},
         "",
         ""},
    };
    return cases;
}

// A template because body() is read from the concrete type; feed_piece needs just the
// http::Message base.
template <class Message> void check_feed_case(const FeedCase& c, Message& message)
{
    for (const std::string& piece : c.pieces)
        feed_piece(message, piece);
    if (c.end_of_stream)
        message.feed("", 0);
    EXPECT_EQ(message.is_complete(), c.complete);
    EXPECT_EQ(message.headers(), c.headers);
    EXPECT_EQ(message.body(), c.body);
}

TEST(HttpMessage, FeedsAndCollectsHeadersAsTheTableSays)
{
    for (const FeedCase& c : feed_cases()) {
        SCOPED_TRACE(c.name);
        if (c.request) {
            BufferedRequest request;
            check_feed_case(c, request);
            EXPECT_EQ(request.url(), c.url);
        } else {
            BufferedResponse response;
            check_feed_case(c, response);
        }
    }
}

TEST(HttpMessage, StopsAfterTheHeadersAndAfterTheMessage)
{
    const std::string text = POST_5;
    const std::size_t headers = text.size() - 5;
    BufferedRequest request;
    // All 55 bytes are offered, but the call returns 50, the end of the blank line, so a caller
    // can act on the headers before the body. The 5 bytes left over must be offered again.
    EXPECT_EQ(request.feed(text.data(), text.size()), headers);
    EXPECT_TRUE(request.is_headers_complete());
    EXPECT_FALSE(request.is_complete());
    EXPECT_EQ(request.feed(text.data() + headers, 5), 5u);
    EXPECT_TRUE(request.is_complete());

    const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\n\r\n";
    BufferedResponse response;
    const std::vector<std::size_t> used = feed_piece(response, two);
    // The first call takes the 38 bytes of the head and the second the one body byte. The response
    // behind them stays unread and is left to the caller.
    EXPECT_EQ(used, (std::vector<std::size_t>{two.find("\r\n\r\n") + 4, 1}));
    EXPECT_TRUE(response.is_complete()) << "the call that completes a message ends with it";
    EXPECT_EQ(response.status_code(), 200);
}

TEST(HttpMessage, LooksHeadersUpIgnoringCase)
{
    BufferedRequest request;
    feed_piece(request, "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nX-E:\r\n\r\n");
    EXPECT_EQ(request.get_header("X-A"), "1");
    // Either spelling finds the first matching line, so the value is 1 although x-a: 2 is there
    // too.
    EXPECT_EQ(request.get_header("x-A"), "1");
    EXPECT_TRUE(request.has_header("x-A"));
    // A header sent with an empty value cannot be told from one that was not sent.
    EXPECT_FALSE(request.has_header("X-E"));
    EXPECT_EQ(request.get_header("Missing"), "");
    EXPECT_FALSE(request.has_header("Missing"));
    EXPECT_EQ(request.method(), HTTP_GET);
    EXPECT_EQ(request.method_name(), "GET");
    EXPECT_EQ(request.http_major(), 1);
    EXPECT_EQ(request.http_minor(), 1);
    EXPECT_TRUE(request.should_keep_alive());
}

TEST(HttpMessage, ClearKeepsTheNamesAndEmptiesEverythingElse)
{
    BufferedRequest request;
    feed_piece(request,
               "POST /first HTTP/1.0\r\nHost: a\r\nX-Old: 1\r\nContent-Length: 1\r\n\r\nz");
    ASSERT_TRUE(request.is_complete());
    request.clear();
    EXPECT_FALSE(request.is_complete());
    EXPECT_EQ(request.url(), "");
    EXPECT_EQ(request.body(), "");

    feed_piece(request, "GET /second HTTP/1.0\r\nHOST: b\r\n\r\n");
    ASSERT_TRUE(request.is_complete());
    EXPECT_EQ(request.url(), "/second");
    // clear left the name Host behind with an empty value, and HOST: b filled it, so the spelling
    // is still that of the first message. X-Old is left behind as well, but its empty value makes
    // it count as absent.
    EXPECT_EQ(request.headers().front(), http::header("Host", "b"));
    EXPECT_EQ(request.get_header("host"), "b");
    EXPECT_FALSE(request.has_header("X-Old"));

    // Unlike clear, this drops the names too.
    request.reset_buffers();
    EXPECT_TRUE(request.headers().empty());
    EXPECT_EQ(request.url(), "");
}

// count header lines "H<n>: v<n>", each ending in CR LF.
std::string header_lines(int count)
{
    std::string lines;
    for (int n = 0; n < count; ++n)
        lines += "H" + std::to_string(n) + ": v" + std::to_string(n) + "\r\n";
    return lines;
}

// count trailer lines "a:b" after the end of a chunked body "abc".
std::string chunked_body_and_trailers(int count)
{
    std::string text = "3\r\nabc\r\n0\r\n";
    for (int n = 0; n < count; ++n)
        text += "a:b\r\n";
    return text + "\r\n";
}

std::vector<std::string> pieces_of(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    // size must not be 0, or the loop would never advance. The last piece may be shorter: 8 bytes
    // by 3 give 3, 3 and 2.
    for (std::size_t at = 0; at < text.size(); at += size)
        pieces.push_back(text.substr(at, size));
    return pieces;
}

TEST(HttpMessage, KeepsAHundredHeaderLinesAndDropsTrailers)
{
    const std::string request = "GET / HTTP/1.1\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    const std::string chunked_request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
    const std::string chunked_response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    struct Case {
        const char* name;
        bool request;
        std::vector<std::string> pieces;
        // Complete with this many lines kept; -1: the parse fails as a head too long.
        int kept;
        std::string body;
    };
    // The limit applies to the stored lines of one head. The response prefixes already hold one
    // line, so 99 more make 100 and 100 more are too many; the plain request prefix holds none.
    // The row ending in X never gets its blank line, so the error has to come from the lines
    // themselves. Trailers are not counted, but their bytes are limited: 17000 lines of 5 bytes
    // are 85000, above http_parser's default of 80 KiB (81920), while 500 lines are just 2500.
    const Case cases[] = {
        {"request of 100 lines", true, {request + header_lines(100) + "\r\n"}, 100, ""},
        {"request of 101 lines", true, {request + header_lines(101) + "\r\n"}, -1, ""},
        {"101st line in the same call as others", true, {request + header_lines(101) + "X"}, -1,
         ""},
        {"response of 100 lines", false, {response + header_lines(99) + "\r\n"}, 100, ""},
        {"response of 101 lines", false, {response + header_lines(100) + "\r\n"}, -1, ""},
        {"lines with empty values are not kept and not counted", true,
         {request + header_lines(100) + "E1:\r\nE2: \r\n\r\n"}, 100, ""},
        {"101 lines one byte per call", true,
         one_byte_pieces(request + header_lines(101) + "\r\n"), -1, ""},
        {"100 lines in pieces of 7 bytes", false,
         pieces_of(response + header_lines(99) + "\r\n", 7), 100, ""},
        {"request trailers dropped", true,
         {chunked_request + "\r\n" + chunked_body_and_trailers(500)}, 1, "abc"},
        {"request trailers split across calls", true,
         pieces_of(chunked_request + "\r\n" + chunked_body_and_trailers(500), 3), 1, "abc"},
        {"response trailers dropped beside 99 other lines", false,
         {chunked_response + header_lines(99) + "\r\n" + chunked_body_and_trailers(200)}, 100,
         "abc"},
        {"response trailers beyond the parser's limit", false,
         {chunked_response + "\r\n" + chunked_body_and_trailers(17000)}, -1, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferedRequest request_message;
        BufferedResponse response_message;
        // The cast gives both branches the type http::Message&; two unrelated derived types would
        // have no common type here.
        http::Message& message =
            c.request ? static_cast<http::Message&>(request_message) : response_message;
        try {
            for (const std::string& piece : c.pieces)
                feed_piece(message, piece);
            EXPECT_NE(c.kept, -1) << "no http::Error";
        } catch (const http::Error& e) {
            EXPECT_EQ(c.kept, -1);
            EXPECT_EQ(e.code(), HPE_HEADER_OVERFLOW);
            EXPECT_THROW(message.feed("x", 1), http::Error) << "a failed parser keeps failing";
            EXPECT_NO_THROW(message.feed("", 0));
        }
        EXPECT_EQ(message.is_complete(), c.kept != -1);
        if (c.kept != -1) {
            EXPECT_EQ(message.headers().size(), static_cast<std::size_t>(c.kept));
            EXPECT_FALSE(message.has_header("a")) << "no trailer is kept";
            EXPECT_EQ(c.request ? request_message.body() : response_message.body(), c.body);
        }
        // Checked after a failure as well: the list must not grow past the limit even when the
        // parse is given up.
        EXPECT_LE(message.headers().size(), http::Message::HEADER_LINE_LIMIT);
    }
}

TEST(HttpMessage, ClearFillsTheEmptiedLinesOfANameInOrderAndCountsAnew)
{
    BufferedRequest request;
    feed_piece(request, "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\nB: 3\r\n\r\n");
    request.clear();
    feed_piece(request, "GET / HTTP/1.1\r\na: x\r\nA: y\r\nA: z\r\nC: w\r\n\r\n");
    ASSERT_TRUE(request.is_complete());
    // After clear the names A, a and B wait with empty values. The line a: x fills the first
    // match, A, and A: y the next, a; A: z finds none free and is appended, as is C. B receives
    // nothing but stays in the list, so code that walks headers() has to expect empty values that
    // has_header would hide.
    EXPECT_EQ(request.headers(),
              (http::header_list{{"A", "x"}, {"a", "y"}, {"B", ""}, {"A", "z"}, {"C", "w"}}));
    EXPECT_EQ(request.get_header("a"), "x");
    EXPECT_FALSE(request.has_header("b"));

    request.clear();
    // Five old names are still in the list when these 100 lines arrive. Counting them would make
    // 105 and raise the overflow error.
    feed_piece(request, "GET / HTTP/1.1\r\n" + header_lines(100) + "\r\n");
    EXPECT_TRUE(request.is_complete()) << "the lines of an earlier message do not count";
}

TEST(HttpMessage, MalformedInputRaisesTheParsersDescription)
{
    struct Case {
        bool request;
        std::string text;
        const char* description;
    };
    // The descriptions are http_parser's own texts. The escape \x7f ends before N, which is no hex
    // digit, so a DEL character sits inside the header name. The last value has 90 * 1024 = 92160
    // bytes, above the parser's default limit of 81920.
    const Case cases[] = {
        {false, "SSH-2.0-Server\r\n", "invalid constant string"},
        {false, "HTTP/1.1 2x0 OK\r\n\r\n", "invalid HTTP status code"},
        {true, "G@T / HTTP/1.1\r\n\r\n", "invalid HTTP method"},
        {true, "GET / HTTP/1.1\r\nBad\x7fName: 1\r\n\r\n", "invalid character in header"},
        {true, "GET / HTTP/1.1\r\nX: " + std::string(90 * 1024, 'a') + "\r\n\r\n",
         "too many header bytes seen; overflow detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        BufferedRequest request;
        BufferedResponse response;
        http::Message& message = c.request ? static_cast<http::Message&>(request) : response;
        try {
            feed_piece(message, c.text);
            ADD_FAILURE() << "no http::Error";
        } catch (const http::Error& e) {
            EXPECT_STREQ(e.what(), c.description);
        }
        EXPECT_THROW(message.feed("x", 1), http::Error) << "a failed parser keeps failing";
        EXPECT_NO_THROW(message.feed("", 0));
        EXPECT_FALSE(message.is_complete());
    }
}

TEST(HttpMessage, EndOfStreamInTheHeadersReturnsOneAndRaisesNothing)
{
    BufferedResponse response;
    feed_piece(response, "HTTP/1.1 200 OK\r\nContent");
    // The 1 is http_parser's sign for an end in the wrong place, not a count of bytes taken. Since
    // nothing is thrown, a caller must look at is_complete to notice the message was cut off.
    EXPECT_EQ(response.feed("", 0), 1u);
    EXPECT_FALSE(response.is_complete());

    BufferedResponse fresh;
    EXPECT_EQ(fresh.feed("", 0), 0u) << "before any message nothing happens";
}

TEST(FileBufferedMessage, WritesTheBodyIntoAFileClosedAtCompletion)
{
    test_support::TempFolder folder;
    const std::string path = folder / "body.bin";
    // The length is passed because the body starts with a NUL, where a plain C string would end.
    // Three binary bytes and the 7 of " binary" make 10, which must match the Content-Length
    // below.
    const std::string body("\0\x01\xff binary", 10);
    FileResponse response(path);
    feed_piece(response, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body);
    ASSERT_TRUE(response.is_complete());
    EXPECT_TRUE(response.sink_good());
    EXPECT_EQ(response.body(), "");
    // Read while response still exists, so the bytes must have reached the file by completion and
    // not only in the destructor.
    EXPECT_EQ(test_support::read_file(path), body) << "complete and closed before destruction";
}

TEST(FileBufferedMessage, AnUnopenableFileSaysSoAndStillParses)
{
    testing::internal::CaptureStdout();
    FileResponse response("/nonexistent-folder/body.bin");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Write file failed!\n");
    EXPECT_FALSE(response.sink_good());
    feed_piece(response, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    // The body is lost but still parsed, so is_complete says nothing about the file. Callers have
    // to ask sink_good as well.
    EXPECT_TRUE(response.is_complete());
    EXPECT_EQ(response.body(), "");
}

TEST(FileBufferedMessage, AFailedWriteMarksTheSink)
{
    // On Linux /dev/full opens normally and fails each write for lack of space, so the sink is
    // good until the body arrives.
    FileResponse response("/dev/full");
    ASSERT_TRUE(response.sink_good());
    feed_piece(response,
               "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'x'));
    EXPECT_TRUE(response.is_complete());
    EXPECT_FALSE(response.sink_good());
}

// The expected parts of text. An empty string stands for an absent part, and the has_port and
// has_path checks are derived from it.
struct UrlCase {
    std::string text;
    bool valid;
    const char* schema;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
};

TEST(HttpUrl, SplitsAsHttpParserDoes)
{
    // Parts are not filled in: https gets no default port and a missing path does not become a
    // slash. User info stays out of host, and an IPv6 address loses its brackets. An invalid URL
    // can still show parts: port 70000 is above 65535 yet readable, and the space in /a b ends the
    // split before h:81 is divided. A text of 70000 characters does not fit http_parser's 16-bit
    // offsets and yields no parts. Callers therefore have to check is_valid first.
    const UrlCase cases[] = {
        {"http://h:8080/a/b?x=1#f", true, "http", "h", "8080", "/a/b", "x=1", "f"},
        {"https://h/p", true, "https", "h", "", "/p", "", ""},
        {"http://h", true, "http", "h", "", "", "", ""},
        {"http://u:p@h/x", true, "http", "h", "", "/x", "", ""},
        {"http://[::1]:81/x", true, "http", "::1", "81", "/x", "", ""},
        {"http://h:70000/", false, "http", "h", "70000", "/", "", ""},
        {"http://h:81/a b", false, "http", "h:81", "", "/a", "", ""},
        {"", false, "", "", "", "", "", ""},
        {"http://h/" + std::string(70000, 'a'), false, "", "", "", "", "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const http::Url url(c.text);
        EXPECT_EQ(url.is_valid(), c.valid);
        EXPECT_EQ(url.schema(), c.schema);
        EXPECT_EQ(url.host(), c.host);
        EXPECT_EQ(url.port(), c.port);
        EXPECT_EQ(url.has_port(), *c.port != '\0');
        EXPECT_EQ(url.path(), c.path);
        EXPECT_EQ(url.has_path(), *c.path != '\0');
        EXPECT_EQ(url.query(), c.query);
        EXPECT_EQ(url.fragment(), c.fragment);
    }
    EXPECT_TRUE(http::Url("http://u:p@h/x").has_field(UF_USERINFO));
    EXPECT_FALSE(http::Url("http://h/x").has_field(UF_USERINFO));
}

TEST(HttpStringCompare, FoldsAsciiLettersOnly)
{
    EXPECT_TRUE(http::equals_nocase("Host", "hOsT"));
    // By byte value a (97) would come after B (66); folding the case puts it first.
    EXPECT_TRUE(http::less_nocase("a", "B"));
    EXPECT_TRUE(http::greater_nocase("abc", "ab"));
    EXPECT_TRUE(http::less_equal_nocase("ab", "AB"));
    EXPECT_TRUE(http::greater_equal_nocase("b", "A"));
    // These are é and É in UTF-8. Bytes outside ASCII are compared as they are, so the two differ.
    EXPECT_FALSE(http::equals_nocase("\xc3\xa9", "\xc3\x89"));
    EXPECT_TRUE(http::equals_nocase(std::string("ab\0cd", 5), "AB")) << "a name ends at NUL";
    // For a header only the name is compared; the value x plays no part.
    EXPECT_TRUE(http::equals_nocase(http::header("Location", "x"), "location"));
}

} // namespace
