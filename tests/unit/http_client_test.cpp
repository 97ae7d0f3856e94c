#include "HttpClientTestSupport.hpp"
#include "HttpTestServer.hpp"
#include "http/HttpClient.hpp"
#include "http/HttpFetch.hpp"
#include "log/StatusCodes.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include <http_parser.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using http_test::answer;
using http_test::Outcome;
using http_test::run_to_end;
using http_test::Script;
using http_test::ScriptedServer;
using http_test::Step;
using orvantis::http_param_list;
using orvantis::http_params_ptr;
using orvantis::HttpClient;

namespace {

const char OK_REPLY[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

http_params_ptr params(const http_param_list& list)
{
    return boost::make_shared<http_param_list>(list);
}

// Starts one client and runs the service until it has finished.
void request(const std::string& url, const std::string& method, Outcome& outcome,
             const http_params_ptr& headers = http_params_ptr(),
             const http_params_ptr& parameters = http_params_ptr(), int timeout = 5)
{
    boost::asio::io_service io_service;
    boost::make_shared<HttpClient>(io_service, url, method, outcome.handler(), headers, parameters,
                                   timeout)
        ->start();
    run_to_end(io_service);
}

struct RequestCase {
    const char* name;
    const char* method;
    // Follows "http://127.0.0.1:<port>".
    const char* target;
    http_params_ptr headers;
    http_params_ptr parameters;
    // The request after its Host line; "<UA>" stands for the default User-Agent line.
    std::string after_host;
    // The request line.
    std::string first_line;
};

std::string expand(const std::string& text)
{
    std::string expanded = text;
    const std::string::size_type at = expanded.find("<UA>");
    if (at != std::string::npos)
        expanded.replace(at, 4, http_test::USER_AGENT_LINE);
    return expanded;
}

TEST(HttpClient, SendsTheRequestTextByteForByte)
{
    const std::string form = "Content-Type: application/x-www-form-urlencoded \r\n";
    const std::vector<RequestCase> cases = {
        {"GET with the URL's query and a parameter",
         "GET",
         "/p?a=1",
         {},
         params({{"k", "v w"}}),
         "<UA>Accept: */*\r\n\r\n",
         "GET /p?a=1&k=v+w HTTP/1.1"},
        {"GET with a parameter only",
         "GET",
         "/p",
         {},
         params({{"k", "v w"}}),
         "<UA>Accept: */*\r\n\r\n",
         "GET /p?k=v+w HTTP/1.1"},
        {"GET with an empty list and no path",
         "GET",
         "?a=%41",
         {},
         params({}),
         "<UA>Accept: */*\r\n\r\n",
         "GET /?a=%41 HTTP/1.1"},
        {"GET in lower case keeps its spelling and the fragment",
         "get",
         "/p?x#frag",
         {},
         {},
         "<UA>Accept: */*\r\n\r\n",
         "get /p?x#frag HTTP/1.1"},
        {"POST with parameters sends them as a form body",
         "POST",
         "/f",
         {},
         params({{"a", "1"}, {"b", "x&y"}}),
         "<UA>Accept: */*\r\n" + form + "Content-Length: 11 \r\n\r\na=1&b=x%26y",
         "POST /f HTTP/1.1"},
        {"POST sends the URL's query and fragment as its body",
         "POST",
         "/f?q=1#fr",
         {},
         {},
         "<UA>Accept: */*\r\n" + form + "Content-Length: 6 \r\n\r\nq=1#fr",
         "POST /f HTTP/1.1"},
        {"POST with neither sends no body",
         "POST",
         "/f",
         {},
         {},
         "<UA>Accept: */*\r\n\r\n",
         "POST /f HTTP/1.1"},
        {"another spelling of get takes the form branch",
         "Get",
         "/p?x",
         {},
         {},
         "<UA>Accept: */*\r\n" + form + "Content-Length: 1 \r\n\r\nx",
         "Get /p HTTP/1.1"},
        {"given User-Agent and Accept replace the defaults in place",
         "GET",
         "/",
         params({{"User-Agent", "mine"}, {"X-T", "1"}, {"Accept", "text/plain"}}),
         {},
         "User-Agent: mine\r\nX-T: 1\r\nAccept: text/plain\r\n\r\n",
         "GET / HTTP/1.1"},
        {"names of other cases do not count",
         "GET",
         "/",
         params({{"user-agent", "lower"}, {"accept", "x"}}),
         {},
         "<UA>user-agent: lower\r\naccept: x\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer(OK_REPLY));
        Outcome outcome;
        request("http://127.0.0.1:" + std::to_string(server.port()) + c.target, c.method, outcome,
                c.headers, c.parameters);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, 0);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0],
                  c.first_line + "\r\nHost: 127.0.0.1\r\n" + expand(c.after_host));
    }
}

struct OutcomeCase {
    const char* name;
    Script script;
    int code;
    std::string text;
};

// OK_REPLY's status line and length line.
const std::string SIZED_HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";

// count header lines "H<n>: v", each ending in CR LF.
std::string header_lines(int count)
{
    std::string lines;
    for (int n = 0; n < count; ++n)
        lines += "H" + std::to_string(n) + ": v\r\n";
    return lines;
}

TEST(HttpClient, MapsEveryAnswerToOneOutcome)
{
    const std::vector<OutcomeCase> cases = {
        {"200 with a length, connection kept", answer(OK_REPLY, Script::HOLD), 0, "ok"},
        {"200 delimited by the end of the connection", answer("HTTP/1.0 200 OK\r\n\r\nbody"), 0,
         "body"},
        {"200 chunked",
         answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
                Script::HOLD),
         0, "abc"},
        {"bytes after a complete response are ignored",
         answer(std::string(OK_REPLY) + "HTTP/1.1 500 Oops\r\n\r\n\x01garbage", Script::HOLD), 0,
         "ok"},
        {"204", answer("HTTP/1.1 204 No Content\r\n\r\n", Script::HOLD), 204, ""},
        {"302 with a location",
         answer(
             "HTTP/1.1 302 Found\r\nlocation: http://127.0.0.1/next\r\nContent-Length: 0\r\n\r\n"),
         302, "http://127.0.0.1/next"},
        {"301 without a location", answer("HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"), 301,
         ""},
        {"404 with its body", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing"),
         404, "missing"},
        {"closed in the middle of the headers", answer("HTTP/1.1 200 OK\r\nContent-Le"), 21,
         "End of file"},
        {"closed in the middle of a sized body",
         answer("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), 21, "End of file"},
        {"garbage", answer("SSH-2.0-OpenSSH_9.2\r\n", Script::HOLD), 47,
         http_errno_description(HPE_INVALID_CONSTANT)},
        {"closed before any byte", answer(""), 21, "End of file"},
        {"100 header lines", answer(SIZED_HEAD + header_lines(99) + "\r\nok", Script::HOLD), 0,
         "ok"},
        {"101 header lines", answer(SIZED_HEAD + header_lines(100) + "\r\nok", Script::HOLD), 47,
         http_errno_description(HPE_HEADER_OVERFLOW)},
        {"trailers after a chunked body",
         answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
                    header_lines(500) + "\r\n",
                Script::HOLD),
         0, "ok"},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        ScriptedServer server(c.script);
        Outcome outcome;
        request(server.url("/x"), "GET", outcome);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(log.contains("HttpClient failed,code:"), c.code != 0);
        EXPECT_EQ(log.contains("Parse http failed:"), c.code == 47);
    }
}

TEST(HttpClient, LogsFailuresWithTheStatusText)
{
    test_support::LogCapture log;
    ScriptedServer server(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx"));
    Outcome outcome;
    request(server.url(), "GET", outcome);
    EXPECT_TRUE(log.contains("[ERROR]")) << log.text();
    EXPECT_TRUE(log.contains("Response not success,code:404,body:x")) << log.text();
    EXPECT_TRUE(log.contains("HttpClient failed,code:404,msg:x,code msg:未知错误")) << log.text();
}

TEST(HttpClient, HidesTheSecretsOfARedirectInTheLog)
{
    test_support::LogCapture log;
    ScriptedServer server(answer("HTTP/1.1 302 Found\r\nLocation: http://u:pw@h/next?tok=1\r\n"
                                 "Content-Length: 0\r\n\r\n"));
    Outcome outcome;
    request(server.url(), "GET", outcome);
    EXPECT_EQ(outcome.code, 302);
    EXPECT_EQ(outcome.text, "http://u:pw@h/next?tok=1") << "the caller gets the location whole";
    EXPECT_TRUE(log.contains("Url redirect to :http://***@h/next?***")) << log.text();
    EXPECT_TRUE(log.contains("HttpClient failed,code:302,msg:http://***@h/next?***")) << log.text();
    EXPECT_FALSE(log.contains("pw")) << log.text();
    EXPECT_FALSE(log.contains("tok=")) << log.text();
}

TEST(HttpClient, CutsTheOutsideTextsOfItsLogLinesAt256Bytes)
{
    test_support::LogCapture log;
    const std::string body(1000, 'b');
    ScriptedServer error_page(
        answer("HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n" + body));
    Outcome failed;
    request(error_page.url(), "GET", failed);
    EXPECT_EQ(failed.text, body) << "the caller gets the whole body";
    const std::string cut = std::string(256, 'b') + "...(744 bytes left out)\n";
    EXPECT_TRUE(log.contains("Response not success,code:404,body:" + cut)) << log.text();
    EXPECT_TRUE(log.contains("HttpClient failed,code:404,msg:" + std::string(256, 'b') +
                             "...(744 bytes left out),code msg:"))
        << log.text();

    const std::string location = "http://127.0.0.1/" + std::string(1000, 'p') + "?secret";
    ScriptedServer redirect(
        answer("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"));
    Outcome moved;
    request(redirect.url(), "GET", moved);
    EXPECT_EQ(moved.text, location);
    EXPECT_TRUE(log.contains("Url redirect to :http://127.0.0.1/" + std::string(239, 'p') +
                             "...(765 bytes left out)\n"))
        << log.text();
    EXPECT_FALSE(log.contains("secret")) << log.text();
}

TEST(HttpClient, HidesTheSecretsOfTheRequestUrlInTheLog)
{
    test_support::LogCapture log;
    ScriptedServer silent(answer("", Script::HOLD));
    const std::string port = std::to_string(silent.port());
    Outcome outcome;
    request("http://user:secret@127.0.0.1:" + port + "/p?key=hidden#f", "GET", outcome, {}, {}, 1);
    EXPECT_EQ(outcome.code, orvantis::VMR_RECV_DATA_TIMEOUT);
    EXPECT_TRUE(log.contains("http_client_util::read_time_out,url:http://***@127.0.0.1:" + port +
                             "/p?***#f,timeout:1"))
        << log.text();
    EXPECT_FALSE(log.contains("secret")) << log.text();
    EXPECT_FALSE(log.contains("hidden")) << log.text();
    EXPECT_EQ(silent.requests().at(0).substr(0, 24), "GET /p?key=hidden#f HTTP")
        << "the request itself is sent as given";
}

TEST(HttpClient, FailsBeforeSendingForBadUrlsAndNoTime)
{
    ScriptedServer server(answer(OK_REPLY));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;
        int timeout;
        int code;
    };
    const Case cases[] = {
        {base + "/a b", 5, orvantis::VMR_DATA_INVALID},
        {"http://127.0.0.1:70000/", 5, orvantis::VMR_DATA_INVALID},
        {base + "/" + std::string(70000, 'a'), 5, orvantis::VMR_DATA_INVALID},
        {"/relative/without/host", 5, orvantis::VMR_DATA_INVALID},
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/\r\nX: y", 5,
         orvantis::VMR_DATA_INVALID},
        {base + "/", 0, orvantis::VMR_CONNECTION_TIMEOUT},
        {base + "/", -3, orvantis::VMR_CONNECTION_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        Outcome outcome;
        boost::asio::io_service io_service;
        const boost::shared_ptr<HttpClient> client =
            boost::make_shared<HttpClient>(io_service, c.url, "GET", outcome.handler(),
                                           http_params_ptr(), http_params_ptr(), c.timeout);
        client->start();
        EXPECT_EQ(outcome.calls, 0) << "never called from start";
        run_to_end(io_service);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, c.code);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, ReportsRefusedAndUnresolvableHosts)
{
    Outcome refused;
    request("http://127.0.0.1:" + std::to_string(http_test::closed_port()) + "/", "GET", refused);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.code, orvantis::VMR_CONNECT_SERVER_FAILED);
    EXPECT_EQ(refused.text, "Connection refused");

    // A label of 64 bytes fails in the resolver library itself: no query leaves the machine.
    Outcome unresolved;
    request("http://" + std::string(64, 'a') + ".invalid/", "GET", unresolved);
    EXPECT_EQ(unresolved.calls, 1);
    EXPECT_EQ(unresolved.code, orvantis::VMR_DNS_RESOLVE_ERROR);
    EXPECT_FALSE(unresolved.text.empty());
}

TEST(HttpClient, TimesOutASilentServer)
{
    ScriptedServer server(answer("", Script::HOLD));
    Outcome outcome;
    request(server.url(), "GET", outcome, {}, {}, 1);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, orvantis::VMR_RECV_DATA_TIMEOUT);
    EXPECT_EQ(outcome.text, orvantis::get_status_message(orvantis::VMR_RECV_DATA_TIMEOUT));
}

TEST(HttpClient, TimesOutAWriteThatCannotProceed)
{
    Script script;
    script.read_request = false;
    script.ending = Script::HOLD;
    script.receive_buffer = 4096;
    ScriptedServer server(script);
    Outcome outcome;
    request(server.url(), "POST", outcome, {}, params({{"blob", std::string(8 << 20, 'b')}}), 1);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, orvantis::VMR_SEND_DATA_TIMEOUT);
}

TEST(HttpClient, ATricklingServerStaysAliveAndAPauseEndsIt)
{
    Script trickle;
    trickle.steps.push_back(Step{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 0});
    for (char c : std::string("twelve bytes"))
        trickle.steps.push_back(Step{std::string(1, c), 120});
    ScriptedServer alive(trickle);
    Outcome kept;
    request(alive.url(), "GET", kept, {}, {}, 1);
    EXPECT_EQ(kept.calls, 1);
    EXPECT_EQ(kept.code, 0);
    EXPECT_EQ(kept.text, "twelve bytes");

    // The pause outlasts the time-out; what the server sends after it is not written.
    Script paused;
    paused.steps.push_back(Step{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0});
    paused.steps.push_back(Step{"defghij", 1400});
    paused.ending = Script::HOLD;
    ScriptedServer stalled(paused);
    test_support::TempFolder folder;
    Outcome ended;
    boost::asio::io_service io_service;
    orvantis::http_get_to_file(io_service, stalled.url(), folder / "part", ended.handler(),
                               http_params_ptr(), 1);
    run_to_end(io_service);
    EXPECT_EQ(ended.calls, 1);
    EXPECT_EQ(ended.code, orvantis::VMR_RECV_DATA_TIMEOUT);
    EXPECT_EQ(test_support::read_file(folder / "part"), "abc");
}

TEST(TransferFloor, TheDeadlineFollowsTheOldestOfTheLastBytes)
{
    using std::chrono::milliseconds;
    const orvantis::TransferFloor::Clock::time_point t0;
    orvantis::TransferFloor floor(10, milliseconds(100));
    EXPECT_TRUE(floor.enabled());
    floor.start(t0);
    EXPECT_EQ(floor.deadline(), t0 + milliseconds(100));
    floor.add(4, t0 + milliseconds(10));
    EXPECT_EQ(floor.deadline(), t0 + milliseconds(100)) << "fewer than 10 bytes so far";
    floor.add(6, t0 + milliseconds(50));
    EXPECT_EQ(floor.deadline(), t0 + milliseconds(110)) << "byte 1 came at 10 ms";
    floor.add(5, t0 + milliseconds(120));
    EXPECT_EQ(floor.deadline(), t0 + milliseconds(150)) << "byte 6 came at 50 ms";
    floor.add(0, t0 + milliseconds(130));
    EXPECT_EQ(floor.deadline(), t0 + milliseconds(150));
    floor.add(100, t0 + milliseconds(140));
    EXPECT_EQ(floor.deadline(), t0 + milliseconds(240));
    EXPECT_FALSE(orvantis::TransferFloor().enabled());
}

TEST(HttpClient, AResponseBelowItsFloorEndsAsAReadTimeOut)
{
    // Each case is sent in steps of bytes every 20 or 40 ms, never silent for the 1-second
    // time-out, against a floor of 64 bytes in 300 ms.
    const std::string headers = "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n";
    const std::string body(400, 'b');
    struct Case {
        const char* name;
        Script script;
        int code;
    };
    const auto steps = [](const std::string& first, const std::string& rest, std::size_t size,
                          int pause_ms) {
        Script script = answer(first, Script::HOLD);
        for (std::size_t at = 0; at < rest.size(); at += size)
            script.steps.push_back(Step{rest.substr(at, size), pause_ms});
        return script;
    };
    const Case cases[] = {
        {"headers one byte at a time", steps("", headers + body, 1, 40),
         orvantis::VMR_RECV_DATA_TIMEOUT},
        {"a quick start, then the body one byte at a time",
         steps(headers + body.substr(0, 100), body.substr(100), 1, 40),
         orvantis::VMR_RECV_DATA_TIMEOUT},
        {"16 bytes every 20 ms", steps("", headers + body, 16, 20), 0},
        {"a short answer at once", answer(OK_REPLY), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::LogCapture log;
        ScriptedServer server(c.script);
        test_support::TempFolder folder;
        boost::asio::io_service io_service;
        Outcome outcome;
        orvantis::http_get_to_file(io_service, server.url("/p?secret=1"), folder / "part",
                                   outcome.handler(), http_params_ptr(), 1,
                                   orvantis::TransferFloor(64, std::chrono::milliseconds(300)));
        run_to_end(io_service);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, c.code) << outcome.text;
        const std::string line = "[ERROR]: Response too slow,url:" + server.url("/p?***") +
                                 ",less than 64 bytes in 300 ms\n";
        EXPECT_EQ(log.contains(line), c.code != 0) << log.text();
    }
}

TEST(HttpClient, ATimerThatRanOutWhileTheLoopWasBusyDoesNotEndAHealthyTransfer)
{
    Script script;
    script.steps.push_back(Step{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", 0});
    script.steps.push_back(Step{"c", 400});
    script.steps.push_back(Step{"d", 1100});
    ScriptedServer server(script);
    boost::asio::io_service io_service;
    Outcome outcome;
    orvantis::http_get_text(io_service, server.url(), outcome.handler(), http_params_ptr(), 1);
    // Blocks the loop past the read time-out while "c" arrives: the read and the expired
    // timer then complete together, the read first.
    boost::asio::steady_timer busy(io_service, std::chrono::milliseconds(200));
    busy.async_wait([](const boost::system::error_code&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    });
    run_to_end(io_service);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, 0) << outcome.text;
    EXPECT_EQ(outcome.text, "abcd");
}

TEST(HttpClient, LimitsBodiesKeptInMemoryOnly)
{
    test_support::LogCapture log;
    const std::size_t size = HttpClient::MEMORY_BODY_LIMIT + 65536;
    Script script = answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                           "\r\n\r\n" + std::string(size, 'm'));
    ScriptedServer server(script);
    Outcome outcome;
    request(server.url(), "GET", outcome);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, orvantis::VMR_LOCAL_READ_FAILED);
    EXPECT_TRUE(log.contains("[ERROR]: Response body too large")) << log.text().substr(0, 500);

    test_support::TempFolder folder;
    boost::asio::io_service io_service;
    Outcome into_file;
    orvantis::http_get_to_file(io_service, server.url(), folder / "big", into_file.handler(),
                               http_params_ptr(), 5);
    run_to_end(io_service);
    EXPECT_EQ(into_file.code, 0) << "a body written to a file has no limit";
    EXPECT_EQ(boost::filesystem::file_size(folder / "big"), size);
}

TEST(HttpClient, DownloadsABinaryBodyIntoAFile)
{
    std::string body(1 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = char((i * 2654435761u) >> 13);
    ScriptedServer server(answer(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    test_support::TempFolder folder;
    boost::asio::io_service io_service;
    Outcome outcome;
    orvantis::http_get_to_file(io_service, server.url("/package.zip"), folder / "1700000000.tmp",
                               outcome.handler(), http_params_ptr(), 10);
    run_to_end(io_service);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.text, "");
    EXPECT_TRUE(test_support::read_file(folder / "1700000000.tmp") == body);
}

TEST(HttpClient, ADownloadThatCannotBeWrittenEndsWith22)
{
    ScriptedServer server(answer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n") +
                                 std::string(200000, 'z')));
    struct Case {
        const char* path;
        int connections;
    };
    const Case cases[] = {{"/nonexistent-folder/x.tmp", 0}, {"/dev/full", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        boost::asio::io_service io_service;
        Outcome outcome;
        testing::internal::CaptureStdout();
        orvantis::http_get_to_file(io_service, server.url(), c.path, outcome.handler(),
                                   http_params_ptr(), 5);
        run_to_end(io_service);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, orvantis::VMR_LOCAL_WRITE_FAILED);
        EXPECT_EQ(outcome.text, "Write file failed!");
        EXPECT_EQ(server.connections(), c.connections) << "an unopenable file sends nothing";
        EXPECT_EQ(printed, c.connections ? "" : "Write file failed!\n");
    }
}

TEST(HttpClient, AHandlerThatThrowsDoesNotEscape)
{
    test_support::LogCapture log;
    ScriptedServer server(answer(OK_REPLY));
    boost::asio::io_service io_service;
    int calls = 0;
    orvantis::http_get_text(
        io_service, server.url(),
        [&calls](int, const std::string&) {
            ++calls;
            throw std::runtime_error("handler broke");
        },
        http_params_ptr(), 5);
    EXPECT_NO_THROW(run_to_end(io_service));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains("HttpClient handler failed:handler broke")) << log.text();
}

// TLS against servers with certificates made for the test; the client trusts the test
// CA only: SSL_CERT_FILE names it and SSL_CERT_DIR a folder without hashed certificates.
class HttpsClient : public testing::Test {
protected:
    static void SetUpTestSuite() { certificates_.reset(new http_test::TlsCertificates); }
    static void TearDownTestSuite() { certificates_.reset(); }
    void SetUp() override
    {
        trust("SSL_CERT_FILE", certificates_->ca_file());
        trust("SSL_CERT_DIR", certificates_->folder());
    }
    void TearDown() override
    {
        for (const auto& variable : previous_)
            if (variable.second.first)
                ::setenv(variable.first.c_str(), variable.second.second.c_str(), 1);
            else
                ::unsetenv(variable.first.c_str());
    }

    void trust(const std::string& variable, const std::string& value)
    {
        const char* previous = std::getenv(variable.c_str());
        previous_[variable] = std::make_pair(previous != nullptr, previous ? previous : "");
        ::setenv(variable.c_str(), value.c_str(), 1);
    }

    static SSL_CTX* context(const char* name) { return certificates_->server_context(name); }

    static std::unique_ptr<http_test::TlsCertificates> certificates_;
    // The environment's values, restored after each test.
    std::map<std::string, std::pair<bool, std::string>> previous_;
};

std::unique_ptr<http_test::TlsCertificates> HttpsClient::certificates_;

TEST_F(HttpsClient, VerifiesTheServerAndItsName)
{
    ScriptedServer server(answer(OK_REPLY), context("good"));
    Outcome by_address;
    request(server.url("/secure"), "GET", by_address);
    EXPECT_EQ(by_address.calls, 1);
    EXPECT_EQ(by_address.code, 0);
    EXPECT_EQ(by_address.text, "ok");
    EXPECT_EQ(server.server_name(), "") << "no server name for an address";
    EXPECT_EQ(server.requests().at(0).substr(0, 37), "GET /secure HTTP/1.1\r\nHost: 127.0.0.1");

    // localhost may resolve to ::1 first, where nothing listens: the next address is tried.
    Outcome by_name;
    request("https://localhost:" + std::to_string(server.port()) + "/", "GET", by_name);
    EXPECT_EQ(by_name.calls, 1);
    EXPECT_EQ(by_name.code, 0) << by_name.text;
    EXPECT_EQ(server.server_name(), "localhost");
    EXPECT_EQ(server.requests().at(1).substr(0, 33), "GET / HTTP/1.1\r\nHost: localhost\r\n");
}

TEST_F(HttpsClient, RejectsAWrongNameAndAnUntrustedCertificate)
{
    const char* names[] = {"wrong_name", "self_signed"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        test_support::LogCapture log;
        ScriptedServer server(answer(OK_REPLY), context(name));
        Outcome outcome;
        request(server.url(), "GET", outcome);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, orvantis::VMR_SSL_SHAKE_HAND_FAILED);
        EXPECT_EQ(outcome.text, "Handshake ssl host failed!");
        EXPECT_TRUE(log.contains("handshake failed,reason:")) << log.text();
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(HttpsClient, ACutWithoutCloseNotifyEndsOnlyACompleteMessage)
{
    struct Case {
        const char* name;
        const char* reply;
        bool close_notify;
        int code;
    };
    const Case cases[] = {
        {"delimited by the end, cut", "HTTP/1.0 200 OK\r\n\r\nbody", false,
         orvantis::VMR_LOCAL_READ_FAILED},
        {"delimited by the end, closed properly", "HTTP/1.0 200 OK\r\n\r\nbody", true, 0},
        {"sized, cut after the body", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody", false, 0},
        {"sized, cut in the body", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nbody", false,
         orvantis::VMR_LOCAL_READ_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script = answer(c.reply);
        script.close_notify = c.close_notify;
        ScriptedServer server(script, context("good"));
        Outcome outcome;
        request(server.url(), "GET", outcome);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, c.code) << outcome.text;
        if (c.code == 0) {
            EXPECT_EQ(outcome.text, "body");
        }
    }
}

TEST_F(HttpsClient, TimesOutAListenerThatNeverSpeaks)
{
    Script silent;
    silent.read_request = false;
    silent.ending = Script::HOLD;
    ScriptedServer server(silent);
    Outcome outcome;
    request("https://127.0.0.1:" + std::to_string(server.port()) + "/", "GET", outcome, {}, {}, 1);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, orvantis::VMR_CONNECTION_TIMEOUT);
    EXPECT_EQ(outcome.text, orvantis::get_status_message(orvantis::VMR_CONNECTION_TIMEOUT));
}

TEST(HttpClient, TreatsOnlyTwoSpellingsOfTheSchemeAsTls)
{
    Script immediate = answer(OK_REPLY);
    immediate.read_request = false;
    const char* schemes[] = {"Https", "https", "HTTPS"};
    for (const char* scheme : schemes) {
        SCOPED_TRACE(scheme);
        ScriptedServer plain(immediate);
        Outcome outcome;
        request(std::string(scheme) + "://127.0.0.1:" + std::to_string(plain.port()) + "/", "GET",
                outcome);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.code, std::string(scheme) == "Https" ? 0 : 77) << outcome.text;
    }
}

} // namespace
