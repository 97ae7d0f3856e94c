#include "HttpTestServer.hpp"
#include "http/HttpPageConfig.hpp"
#include "http/HttpPageParser.hpp"
#include "log/StatusCodes.hpp"
#include "test_support.hpp"
#include "util/CipherUtil.hpp"
#include "util/PathUtil.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using http_test::answer;
using http_test::ScriptedServer;
using orvantis::http_param_list;
using orvantis::HttpPageParser;

namespace {

std::string page_reply(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A server that answers every request with 200 and the body.
struct PageServer : ScriptedServer {
    explicit PageServer(const std::string& body)
        : ScriptedServer(answer(page_reply("200 OK", body)))
    {
    }
};

// Keeps one handler ready on the service while it lives, so that the waits of the
// synchronous requests never sleep (they sleep 200 ms whenever nothing is ready).
class BusyService {
public:
    explicit BusyService(boost::asio::io_service& io_service) : io_service_(io_service) { spin(); }
    ~BusyService() { running_ = false; }
    BusyService(const BusyService&) = delete;
    BusyService& operator=(const BusyService&) = delete;

private:
    void spin()
    {
        if (running_)
            io_service_.post([this] { spin(); });
    }

    boost::asio::io_service& io_service_;
    bool running_ = true;
};

// Throwaway pass phrase and salt of the AES helpers for as long as it lives.
class ThrowawayCipher {
public:
    explicit ThrowawayCipher(const std::string& pass_phrase = "Throwaway-Pass16")
        : pass_phrase_(orvantis::default_pass_phrase()), salt_(orvantis::default_salt())
    {
        orvantis::set_cipher_pass_phrase(pass_phrase, "SaltOnly4T");
    }
    ~ThrowawayCipher() { orvantis::set_cipher_pass_phrase(pass_phrase_, salt_); }
    ThrowawayCipher(const ThrowawayCipher&) = delete;
    ThrowawayCipher& operator=(const ThrowawayCipher&) = delete;

private:
    std::string pass_phrase_;
    std::string salt_;
};

typedef std::vector<std::pair<std::string, std::string>> pair_list;

pair_list pairs_of(const http_param_list& list)
{
    pair_list pairs;
    for (const orvantis::http_param_pair& pair : list)
        pairs.emplace_back(pair.name, pair.value);
    return pairs;
}

std::string encipher(const std::string& plain)
{
    std::string cipher;
    orvantis::encrypt_text(plain, cipher);
    return cipher;
}

class PageParserTest : public ::testing::Test {
protected:
    // Writes the HPC file beside the executable and loads it.
    bool load(const std::string& bytes, bool ciphered = false)
    {
        test_support::write_file(file_.path(), bytes);
        return parser_.load_config(file_.name(), ciphered);
    }

    int parse(const std::string& page, std::string& result, const std::string& matched = "")
    {
        return parser_.parse_page(page, result, matched);
    }

    test_support::LogCapture log_;
    test_support::FileBesideExecutable file_{"page_config"};
    boost::asio::io_service io_service_;
    BusyService busy_{io_service_};
    HttpPageParser parser_{io_service_};
};

TEST_F(PageParserTest, WithoutConfigurationNothingRuns)
{
    EXPECT_FALSE(parser_.config());
    EXPECT_EQ(parser_.timeout(), 0);
    std::string result = "stale";
    EXPECT_EQ(parse("page", result), orvantis::VMR_CONFIGURE_ERROR);
    EXPECT_EQ(result, "stale");
    std::set<std::string> texts;
    EXPECT_EQ(parser_.parse_all(texts), orvantis::VMR_CONFIGURE_ERROR);
    http_param_list list{{"kept", "1"}};
    EXPECT_EQ(parser_.collect_params("page", "param_", list), 0);
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(PageParserTest, LoadsAFileAndItsTimeOut)
{
    ASSERT_TRUE(load("[System]\ntimeout = 3\n"));
    ASSERT_TRUE(parser_.config());
    EXPECT_EQ(parser_.timeout(), 3);
    EXPECT_TRUE(log_.contains("[INFO]: FileConfigure used with NO filename.")) << log_.text();
    ASSERT_TRUE(load("[System]\nall = a\n"));
    EXPECT_EQ(parser_.timeout(), 10);
    EXPECT_EQ(parser_.config()->get_string("System.all", ""), "a");
}

TEST_F(PageParserTest, AFailedLoadKeepsTheCurrentConfiguration)
{
    ThrowawayCipher cipher;
    std::string other_key_cipher;
    {
        ThrowawayCipher other("Another-Pass1616");
        other_key_cipher = encipher("[System]\ntimeout = 1\n");
    }
    const std::string secret_ini = "[System]\nheader_Cookie = secret-cookie\nbroken line\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool ciphered;
        const char* line;
    };
    const Case cases[] = {
        {"bad INI", secret_ini, false, "[ERROR]: Parse ini error:"},
        {"plain text read as ciphered", "[System]\ntimeout = 1\n", true,
         "[ERROR]: Decrypt HPC file failed:"},
        {"another pass phrase", other_key_cipher, true, "[ERROR]: Decrypt HPC file failed:"},
        {"empty file read as ciphered", "", true, "[ERROR]: Decrypt HPC file failed:"},
        {"bad INI deciphered", encipher(secret_ini), true, "[ERROR]: Parse ini error:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load(encipher("[System]\ntimeout = 7\n"), true));
        const auto before = parser_.config();
        EXPECT_FALSE(load(c.bytes, c.ciphered));
        EXPECT_EQ(parser_.config(), before);
        EXPECT_EQ(parser_.timeout(), 7);
        EXPECT_EQ(parser_.config()->get_int("System.timeout", 0), 7);
        EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        EXPECT_TRUE(log_.contains(",filename:" + file_.path()) ||
                    log_.contains("failed:" + file_.path()))
            << log_.text();
        EXPECT_FALSE(log_.contains("secret-cookie")) << "the file's text is never logged";
    }

    const std::string missing = "no_such_page_config_" + std::to_string(::getpid());
    EXPECT_FALSE(parser_.load_config(missing, false));
    EXPECT_TRUE(log_.contains("[ERROR]: Read HPC config file failed:" + orvantis::get_selfdir() +
                              "/" + missing + "\n"))
        << log_.text();
    EXPECT_EQ(parser_.timeout(), 7);
}

TEST_F(PageParserTest, RunsAPageOfACipheredFile)
{
    ThrowawayCipher cipher;
    PageServer server("<title>Secret page</title>");
    ASSERT_TRUE(load(encipher("[System]\ntimeout = 5\n[page]\nurl = " + server.url("/p") +
                              "\nmatch_title = <title>(.*)</title>\n"),
                     true));
    EXPECT_EQ(parser_.timeout(), 5);
    std::string result;
    EXPECT_EQ(parse("page", result), 0);
    EXPECT_EQ(result, "Secret page");
}

TEST_F(PageParserTest, CollectsPrefixedKeysInTheFilesOrder)
{
    ASSERT_TRUE(load("[Page]\nheader_A = 1\nparam_user = a b\nheader_B = 2\n"
                     "param_header_x = 3\n[Empty]\nother = 1\n"));
    http_param_list headers{{"Z", "0"}};
    EXPECT_EQ(parser_.collect_params("Page", "header_", headers), 3);
    EXPECT_EQ(pairs_of(headers), (pair_list{{"Z", "0"}, {"A", "1"}, {"B", "2"}}));
    http_param_list parameters;
    EXPECT_EQ(parser_.collect_params("Page", "param_", parameters), 2);
    EXPECT_EQ(pairs_of(parameters), (pair_list{{"user", "a b"}, {"header_x", "3"}}));

    http_param_list none{{"Z", "0"}};
    EXPECT_EQ(parser_.collect_params("Empty", "param_", none), 0);
    EXPECT_TRUE(log_.contains("[INFO]: No prefix items for name:Empty,prefix:param_\n"));
    EXPECT_EQ(parser_.collect_params("Missing", "param_", none), 0);
    EXPECT_TRUE(log_.contains("[INFO]: Not child node for sec name:Missing\n"));
    EXPECT_EQ(none.size(), 1u);
}

TEST_F(PageParserTest, SendsAGetOnlyForTheExactMethodGet)
{
    struct Case {
        const char* method_line;
        const char* request_line;
        const char* body;
    };
    const Case cases[] = {
        {"", "GET /p HTTP/1.1\r\n", ""},
        {"method = GET\n", "GET /p HTTP/1.1\r\n", ""},
        {"method = get\n", "POST /p HTTP/1.1\r\n", "user=a+b&n=1"},
        {"method = POST\n", "POST /p HTTP/1.1\r\n", "user=a+b&n=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method_line);
        PageServer server("page text");
        ASSERT_TRUE(load("[System]\nheader_X-Sys = s\n[page]\nurl = " + server.url("/p") + "\n" +
                         c.method_line + "header_X-Page = p\nparam_user = a b\nparam_n = 1\n"));
        std::string result;
        EXPECT_EQ(parse("page", result), 0);
        EXPECT_EQ(result, "page text") << "no pattern: the whole page";
        const std::string request = server.requests().at(0);
        EXPECT_EQ(request.compare(0, std::strlen(c.request_line), c.request_line), 0) << request;
        const std::string::size_type system = request.find("\r\nX-Sys: s\r\n");
        EXPECT_NE(system, std::string::npos) << request;
        EXPECT_LT(system, request.find("\r\nX-Page: p\r\n")) << request;
        EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), c.body);
    }
}

TEST_F(PageParserTest, PatternsNarrowTheTextInTurn)
{
    const char page[] = "<html><TITLE>Hello World</TITLE><p>42</p>"
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</html>\0after";
    const std::string body(page, sizeof page - 1);
    ASSERT_EQ(body.substr(body.size() - 6), std::string("\0after", 6));
    PageServer server(body);
    struct Case {
        std::vector<std::string> patterns;
        int code;
        std::string result;
        std::string line;
    };
    const Case cases[] = {
        {{}, 0, body, ""},
        {{"<title>(.*?)</title>"}, 0, "Hello World", ""},
        {{"<title>(.*?)</title>", "(\\w+)$"}, 0, "World", ""},
        {{"<p>(\\d+)", "(4)(2)"}, 0, "4", ""},
        {{"(zzz)?<p>"}, 0, "", ""},
        {{"<title>.*?</title>"}, 0, "", ""},
        {{"<title>.*?</title>", "x*"}, 52, "", "[ERROR]: Match html failed:x*\n"},
        {{"<b>(.*)</b>"}, 52, "", "[ERROR]: Match html failed:<b>(.*)</b>\n"},
        {{"after"}, 52, "", "[ERROR]: Match html failed:after\n"},
        {{"(a|aa)*c"}, 52, "", "[ERROR]: Match html failed:(a|aa)*c,error:The complexity"},
        {{"<title>(.*?)</title>", "<title>("},
         130,
         "",
         "[ERROR]: Invalid match pattern:<title>(,error:Unmatched"},
        {{"(?R)"}, 130, "", "[ERROR]: Invalid match pattern:(?R),error:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns.empty() ? "none" : c.patterns.back());
        std::string ini = "[page]\nurl = " + server.url("/p") + "\n";
        for (std::size_t i = 0; i < c.patterns.size(); ++i)
            ini += "match_" + std::to_string(i) + " = " + c.patterns[i] + "\n";
        ASSERT_TRUE(load(ini));
        std::string result = "stale";
        EXPECT_EQ(parse("page", result), c.code);
        EXPECT_EQ(result, c.code == 0 ? c.result : "stale");
        if (!c.line.empty()) {
            EXPECT_TRUE(log_.contains(c.line)) << log_.text();
        }
    }
}

TEST_F(PageParserTest, TheMatchedTextIsTheUrlOfTheNextPage)
{
    PageServer second("<title>Done</title>");
    PageServer first("<a href=\"" + second.url("/next") + "\">go</a>");
    ASSERT_TRUE(load("[first]\nurl = " + first.url("/p") +
                     "\nmatch_link = href=\"([^\"]+)\"\nnext = second\n"
                     "[second]\nurl = {MATCH}\nmatch_title = <title>(.*)</title>\n"));
    std::string result;
    EXPECT_EQ(parse("first", result), 0);
    EXPECT_EQ(result, "Done");
    EXPECT_EQ(second.requests().at(0).substr(0, 10), "GET /next ");

    // The matched text given by the caller stands for the first page's "{MATCH}".
    result.clear();
    EXPECT_EQ(parse("second", result, second.url("/given")), 0);
    EXPECT_EQ(result, "Done");
    EXPECT_EQ(second.requests().at(1).substr(0, 11), "GET /given ");
    result = "stale";
    EXPECT_EQ(parse("second", result), orvantis::VMR_DATA_INVALID);
    EXPECT_EQ(result, "stale");
    EXPECT_EQ(second.connections(), 2) << "a page without URL is not fetched";
}

TEST_F(PageParserTest, AFailedRequestEndsTheChainWithItsCode)
{
    ScriptedServer missing(answer(page_reply("404 Not Found", "no page")));
    PageServer never("never");
    const std::string refused = "http://127.0.0.1:" + std::to_string(http_test::closed_port());
    ASSERT_TRUE(load("[gone]\nurl = " + missing.url("/p?token=secret") +
                     "\nnext = never\n[refused]\nurl = " + refused +
                     "/\n[never]\nurl = " + never.url() + "\n[nourl]\nnext = never\n"));
    std::string result = "stale";
    EXPECT_EQ(parse("gone", result), 404);
    EXPECT_TRUE(log_.contains(std::string("[ERROR]: parse http failed:") +
                              orvantis::get_status_message(404) + ",url:" + missing.url("/p?***") +
                              "\n"))
        << log_.text();
    EXPECT_FALSE(log_.contains("secret"));
    EXPECT_EQ(parse("refused", result), orvantis::VMR_CONNECT_SERVER_FAILED);
    EXPECT_EQ(parse("nourl", result), orvantis::VMR_DATA_INVALID);
    EXPECT_EQ(result, "stale");
    EXPECT_EQ(never.connections(), 0);
}

TEST_F(PageParserTest, AChainOfMoreThan32PagesIsRefusedBeforeAnyRequest)
{
    PageServer server("same page");
    const std::string url = "url = " + server.url() + "\n";
    std::string chain_32;
    for (int page = 1; page <= 32; ++page)
        chain_32 += "[p" + std::to_string(page) + "]\n" + url +
                    (page < 32 ? "next = p" + std::to_string(page + 1) + "\n" : "");
    const std::string chain_33 = chain_32 + "next = p33\n[p33]\n" + url;

    ASSERT_TRUE(load(chain_32));
    std::string result;
    EXPECT_EQ(parse("p1", result), 0);
    EXPECT_EQ(result, "same page");
    EXPECT_EQ(server.connections(), 32);

    const std::string loops[] = {chain_33, "[p1]\n" + url + "next = p1\n",
                                 "[p1]\n" + url + "next = p2\n[p2]\n" + url + "next = p1\n"};
    for (const std::string& ini : loops) {
        ASSERT_TRUE(load(ini));
        result = "stale";
        EXPECT_EQ(parse("p1", result), orvantis::VMR_CONFIGURE_ERROR);
        EXPECT_EQ(result, "stale");
        EXPECT_TRUE(log_.contains("[ERROR]: Page chain too long,page:p1,limit:32\n"))
            << log_.text();
    }
    EXPECT_EQ(server.connections(), 32);
}

TEST_F(PageParserTest, ParseAllCollectsTheChainsTexts)
{
    PageServer a("text A");
    PageServer b("text B");
    const std::string pages =
        "[a]\nurl = " + a.url() + "\n[b]\nurl = " + b.url() + "\n[a2]\nurl = " + a.url() + "\n";

    ASSERT_TRUE(load("[System]\nall = a,,b\n" + pages));
    std::set<std::string> texts;
    EXPECT_EQ(parser_.parse_all(texts), orvantis::VMR_DATA_INVALID);
    EXPECT_EQ(texts, (std::set<std::string>{"text A"}));
    EXPECT_EQ(b.connections(), 0) << "the chains after a failure do not run";

    ASSERT_TRUE(load("[System]\nall = a,a2,b\n" + pages));
    texts = {"earlier"};
    EXPECT_EQ(parser_.parse_all(texts), 3);
    EXPECT_EQ(texts, (std::set<std::string>{"earlier", "text A", "text B"}));

    for (const char* all : {"", "all =\n"}) {
        ASSERT_TRUE(load(std::string("[System]\n") + all + pages));
        EXPECT_EQ(parser_.parse_all(texts), orvantis::VMR_CONFIGURE_ERROR);
    }
    EXPECT_TRUE(log_.contains("[ERROR]: parse_all due to config failed,NO System.all keys.\n"));
    EXPECT_EQ(texts.size(), 3u);
}

TEST_F(PageParserTest, ALoadDuringTheRequestsLeavesTheRunningChainItsConfiguration)
{
    PageServer first("one");
    PageServer second("two");
    test_support::FileBesideExecutable other("page_config_other");
    test_support::write_file(other.path(),
                             "[System]\ntimeout = 4\n[b]\nurl = http://127.0.0.1:1/\n");
    ASSERT_TRUE(
        load("[a]\nurl = " + first.url() + "\nnext = b\n[b]\nurl = " + second.url() + "\n"));

    // Runs inside the first request's wait.
    bool loaded = false;
    io_service_.post([&] { loaded = parser_.load_config(other.name(), false); });
    std::string result;
    EXPECT_EQ(parse("a", result), 0);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(result, "two");
    EXPECT_EQ(parser_.timeout(), 4);
}

} // namespace
