/*
 * Runs the HTTP fetch functions against scripted servers and checks the result code, the delivered
 * text or document, and the bytes sent. A synchronous call is made inside a handler of the
 * io_service it waits on, so the service runs nested within itself. Asynchronous calls deliver
 * while run_to_end runs the service, so their results are read after it. One int carries both
 * kinds of outcome: status 200 arrives as 0, the other statuses tried keep their number, and local
 * failures such as 999 have codes of their own.
 */
#include "HttpClientTestSupport.hpp"
#include "HttpTestServer.hpp"
#include "http/HttpFetch.hpp"
#include "http/SyncTextHandle.hpp"
#include "http/TextHandleToJson.hpp"
#include "log/StatusCodes.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include <memory>
#include <string>

using http_test::answer;
using http_test::Outcome;
using http_test::run_to_end;
using http_test::Script;
using http_test::ScriptedServer;
using http_test::Step;
using orvantis::http_param_list;
using orvantis::http_params_ptr;

namespace {

typedef boost::shared_ptr<Json::Value> document_ptr;

// headers is put in front of Content-Length unchanged, so each line in it must bring its own CR
// LF. The length is counted in bytes: "hello" gives 5.
std::string sized_reply(const std::string& status, const std::string& body,
                        const std::string& headers = "")
{
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs a synchronous GET from inside a handler, as update scripts do.
int nested_get(boost::asio::io_service& io_service, const std::string& url, std::string& text,
               int timeout = 5)
{
    int code = -1;
    // The handler runs inside run_for, which cannot return before the handler does, so the
    // captured locals outlive the wait. A code of -1 means that the handler never ran.
    io_service.post([&] { code = orvantis::http_get_sync(io_service, url, text, {}, timeout); });
    io_service.run_for(http_test::RUN_LIMIT);
    return code;
}

TEST(HttpSync, ReturnsTheCodeAndTheTextWithoutFollowingRedirects)
{
    struct Case {
        std::string reply;
        int code;
        const char* text;
    };
    // For the 302 the text is the Location value, not the body. The caller learns the target, and
    // the single connection counted below shows that nobody went there.
    const Case cases[] = {
        {sized_reply("200 OK", "hello"), 0, "hello"},
        {sized_reply("404 Not Found", "no page"), 404, "no page"},
        {sized_reply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"), 302,
         "http://127.0.0.1:1/elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ScriptedServer server(answer(c.reply));
        boost::asio::io_service io_service;
        std::string text = "stale";
        EXPECT_EQ(nested_get(io_service, server.url(), text), c.code);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(HttpSync, PostsTheParametersAsAForm)
{
    ScriptedServer server(answer(sized_reply("200 OK", "{}")));
    boost::asio::io_service io_service;
    std::string text;
    // The form list comes before the header list here, while http_post_json takes the form list
    // last of the two. Both lists have the same type, so the compiler does not notice a swap.
    const int code = orvantis::http_post_sync(
        io_service, server.url("/api"), text,
        boost::make_shared<http_param_list>(http_param_list{{"user", "a b"}}),
        boost::make_shared<http_param_list>(http_param_list{{"X-Key", "1"}}), 5);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "{}");
    const std::string request = server.requests().at(0);
    EXPECT_EQ(request.substr(0, 20), "POST /api HTTP/1.1\r\n");
    EXPECT_NE(request.find("\r\nX-Key: 1\r\n"), std::string::npos) << request;
    // The last 12 bytes are the blank line (4) and user=a+b (8): the space is sent as a plus and
    // nothing follows the body.
    EXPECT_EQ(request.substr(request.size() - 12), "\r\n\r\nuser=a+b") << request;
}

TEST(HttpSync, OtherHandlersRunDuringTheWait)
{
    Script slow;
    slow.steps.push_back(Step{sized_reply("200 OK", "late"), 500});
    ScriptedServer server(slow);
    boost::asio::io_service io_service;
    bool fired = false;
    bool fired_during_wait = false;
    boost::asio::steady_timer timer(io_service, std::chrono::milliseconds(100));
    timer.async_wait([&fired](const boost::system::error_code& error) { fired = !error; });
    std::string text;
    int code = -1;
    io_service.post([&] {
        code = orvantis::http_get_sync(io_service, server.url(), text, {}, 5);
        // Copied right after the wait, still inside the handler. After run_to_end the timer has
        // fired even if the wait had blocked the service, so reading fired there would prove
        // nothing.
        fired_during_wait = fired;
    });
    run_to_end(io_service);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "late");
    EXPECT_TRUE(fired_during_wait);
}

TEST(HttpSync, AStoppedServiceEndsTheWaitWith999AndTheLateAnswerFindsItsSlot)
{
    test_support::LogCapture log;
    std::unique_ptr<ScriptedServer> server(new ScriptedServer(answer("", Script::HOLD)));
    boost::asio::io_service io_service;
    boost::asio::steady_timer stopper(io_service, std::chrono::milliseconds(100));
    stopper.async_wait([&io_service](const boost::system::error_code&) { io_service.stop(); });
    std::string text = "stale";
    // The stop ends the wait inside the handler and also the run_for around it. The caller gets
    // 999 and an emptied text, not the stale one.
    EXPECT_EQ(nested_get(io_service, server->url(), text), 999);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(io_service.stopped()) << "the stop is not lost";
    EXPECT_TRUE(log.contains("[ERROR]: pull one error:")) << log.text();

    // The request is still pending; its completion comes after the wrapper returned.
    server.reset();
    // A stopped io_service runs no handlers until restart, so the late completion could not arrive
    // without this. http_get_sync has long returned by then, and the place the completion writes
    // to must still exist.
    io_service.restart();
    run_to_end(io_service);
    EXPECT_TRUE(log.contains("HttpClient failed,code:")) << log.text();
}

TEST(HttpSync, AWaitOnAStoppedServiceGivesUpAtOnce)
{
    boost::asio::io_service io_service;
    io_service.stop();
    orvantis::sync_text_handle slot(io_service);
    EXPECT_EQ(slot.wait(), 999);
    orvantis::sync_text_handle answered(io_service);
    // An answer stored before the wait wins over the stopped state: 404 comes back, not 999.
    answered(404, "gone");
    EXPECT_EQ(answered.wait(), 404);
    EXPECT_EQ(answered.text(), "gone");
}

// Records what a JSON handler receives. The handler keeps a pointer to this object, so the object
// must stay in place until the last call.
struct JsonCall {
    int calls = 0;
    int code = -1;
    document_ptr document;
    orvantis::http_json_handler handler()
    {
        return [this](int result, document_ptr value) {
            ++calls;
            code = result;
            document = value;
        };
    }
};

TEST(TextHandleToJson, TurnsTextResultsIntoDocuments)
{
    struct Case {
        int code;
        std::string text;
        int result;
        std::string error;
    };
    // Code 0 means that the text gets parsed, which can still end in 107 for empty text or 46 for
    // a parse failure. Codes 302 and 57 pass through with the text as errorMsg. The 1200 nested
    // arrays are balanced and still expected as 46; their empty error field means that the message
    // must exist but its wording is not checked.
    const Case cases[] = {
        {0, "", 107, "Empty result!"},
        {0, "not json", 46,
         "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
        {302, "http://h/next", 302, "http://h/next"},
        {57, "收消息超时", 57, "收消息超时"},
        {0, std::string(1200, '[') + std::string(1200, ']'), 46, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        test_support::LogCapture log;
        JsonCall call;
        orvantis::text_handle_to_json(call.handler())(c.code, c.text);
        EXPECT_EQ(call.calls, 1);
        EXPECT_EQ(call.code, c.result);
        // The failures in the table deliver an object too, so a handler can read errorMsg without
        // a null check.
        ASSERT_TRUE(call.document && call.document->isObject());
        if (!c.error.empty()) {
            EXPECT_EQ((*call.document)["errorMsg"].asString(), c.error);
        }
        EXPECT_FALSE((*call.document)["errorMsg"].asString().empty());
        EXPECT_EQ(log.contains("[ERROR]: Parse text:"), c.result == 46);
    }
    JsonCall parsed;
    orvantis::text_handle_to_json(parsed.handler())(0, "{\"success\":true,\"n\":3}");
    EXPECT_EQ(parsed.code, 0);
    EXPECT_EQ((*parsed.document)["n"].asInt(), 3);
}

TEST(CheckJsonResult, AcceptsOnlyASuccessfulReply)
{
    struct Case {
        int code;
        const char* text;
        bool result;
        const char* error;
    };
    // success counts by its truth value: 1 passes, while 0, an empty string and a missing member
    // fail. errorMsg is converted to a string, so 7 becomes "7"; for an object the conversion's
    // own error text is returned instead. The array [1] fails with an empty error, so callers must
    // test the returned bool and not the text.
    const Case cases[] = {
        {0, "{\"success\":1,\"data\":2}", true, ""},
        {0, "{\"success\":0,\"errorMsg\":\"denied\"}", false, "denied"},
        {0, "{\"success\":\"\",\"errorMsg\":7}", false, "7"},
        {0, "{\"errorMsg\":{\"nested\":1}}", false, "Type is not convertible to string"},
        {0, "[1]", false, ""},
        {0, "true", false, "Json parse error!"},
        {0, "{}", false, "Json parse error!"},
        {0, "", false, "Empty result!"},
        {404, "page", false, "page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error = "stale";
        document_ptr document;
        EXPECT_EQ(orvantis::check_json_result(c.code, c.text, error, &document), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(bool(document), c.result);
    }
    std::string error;
    EXPECT_TRUE(orvantis::check_json_result(0, "{\"success\":true}", error));
}

TEST(HttpFetch, JsonHelpersParseTheAnswer)
{
    ScriptedServer get_server(answer(sized_reply("200 OK", "{\"success\":true}")));
    ScriptedServer post_server(answer(sized_reply("200 OK", "")));
    boost::asio::io_service io_service;
    JsonCall got;
    JsonCall posted;
    orvantis::http_get_json(io_service, get_server.url(), got.handler(), {}, 5);
    orvantis::http_post_json(io_service, post_server.url(), posted.handler(), {},
                             boost::make_shared<http_param_list>(http_param_list{{"a", "1"}}), 5);
    run_to_end(io_service);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.code, 0);
    EXPECT_TRUE((*got.document)["success"].asBool());
    EXPECT_EQ(posted.calls, 1);
    EXPECT_EQ(posted.code, orvantis::VMR_EMPTY_VALUE_SET);
    const std::string request = post_server.requests().at(0);
    EXPECT_EQ(request.substr(request.size() - 7), "\r\n\r\na=1");
}

TEST(HttpFetch, AnErrorPageGoesIntoTheFileToo)
{
    const std::string page = "<html>server error</html>";
    ScriptedServer server(answer(sized_reply("500 Internal Server Error", page)));
    test_support::TempFolder folder;
    boost::asio::io_service io_service;
    Outcome outcome;
    // The status decides the code but not where the body goes: the 500 page lands in the file and
    // the handler's text stays empty. A caller has to check the code before using the file.
    orvantis::http_post_to_file(io_service, server.url("/report"), folder / "answer",
                                outcome.handler(), {}, {}, 5);
    run_to_end(io_service);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.code, 500);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(test_support::read_file(folder / "answer"), page);
    EXPECT_EQ(server.requests().at(0).substr(0, 23), "POST /report HTTP/1.1\r\n");
}

} // namespace
