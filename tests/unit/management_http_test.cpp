// The management interface's pieces: the query-string parser, the callback rule, the
// user check, and the listener's request time-out and connection limit over loopback.
#include "test_support.hpp"

#include "HttpRequestContext.hpp"
#include "Update.hpp"
#include "UpdateHttpService.hpp"
#include "UserCheck.hpp"
#include "http/QueryString.hpp"
#include "util/CipherUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace management_http_test {

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::tcp;
using test_support::LogCapture;
using test_support::TempFolder;
using test_support::write_file;

typedef std::vector<std::pair<std::string, std::string>> Pairs;

// Pairs come out in the order they were parsed, repeated names included, so comparing with an
// expected list checks order and duplicates as well as content.
Pairs parsed(const std::string& text)
{
    http_param_list params;
    parse_query_string(text, params);
    Pairs pairs;
    for (const http_param_pair& pair : params)
        pairs.emplace_back(pair.name, pair.value);
    return pairs;
}

TEST(QueryString, SplitsDecodesAndSkipsWhatIsNotAPair)
{
    // In "a&b=1=2&c=3" only c survives: a piece without "=" and a piece with two of them are both
    // dropped, while "a=" and "=b" are pairs with one empty side. Names are decoded like values,
    // and a "+" is kept rather than turned into a blank. The bytes for non-hex characters come
    // from high * 16 + low: "%zz" is -16 - 1 = -17, modulo 256 that is 239 or 0xEF; "%z1" is -16 +
    // 1 = -15, or 0xF1; "%1z" is 16 - 1 = 15, or 0x0F.
    const std::pair<std::string, Pairs> cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"a=&=b", {{"a", ""}, {"", "b"}}},
        {"a&b=1=2&c=3", {{"c", "3"}}},
        {"h=QUJD%3D%3d&x=a+b", {{"h", "QUJD=="}, {"x", "a+b"}}},
        {"%73id=%31%32", {{"sid", "12"}}},
        // A "%" without two characters after it stays as it is.
        {"a=%&b=%4&c=1%", {{"a", "%"}, {"b", "%4"}, {"c", "1%"}}},
        // A non-hex character counts as -1, the sum modulo 256.
        {"a=%zz&b=%z1&c=%1z",
         {{"a", std::string(1, '\xEF')},
          {"b", std::string(1, '\xF1')},
          {"c", std::string(1, '\x0F')}}},
        {"n=%00", {{"n", std::string(1, '\0')}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsed(c.first), c.second) << c.first;
}

TEST(QueryString, NamesIgnoreCaseOverTheirWholeLength)
{
    http_param_list params;
    parse_query_string("SID=1&sid=2&Callback=cb", params);
    std::string value;
    // Both "SID" and "sid" match here, and the first one in the query wins, hence "1" and not "2".
    EXPECT_TRUE(find_param_nocase(params, "sid", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(find_param_nocase(params, "CALLBACK", value));
    EXPECT_EQ(value, "cb");
    // The length of 8 is given because the name holds a zero byte, at which a plain literal would
    // end. A comparison that stopped there would take this name for "host".
    parse_query_string(std::string("host\0x=1", 8), params);
    EXPECT_FALSE(find_param_nocase(params, "host", value));
    EXPECT_TRUE(equals_ignoring_case("/checkupdate", "/checkUpdate"));
    // Thirteen characters are the twelve of the path plus a zero byte, so the lengths differ
    // although the visible text is the same.
    EXPECT_FALSE(equals_ignoring_case(std::string("/checkUpdate\0", 13), "/checkUpdate"));
}

TEST(QueryString, LexicalCastGivesTheDefaultForWhatIsNoInt)
{
    const LogCapture log;
    EXPECT_EQ(my_lexical_cast("42", 0), 42);
    EXPECT_EQ(my_lexical_cast("-7", 0), -7);
    // The whole text has to be a number that fits an int: a trailing "+", a leading blank, a
    // fraction and a value above 2147483647 all fail. The default is 3 here, so it cannot be
    // confused with a zero left by a failed conversion.
    for (const char* text : {"", "abc", "7+", " 7", "99999999999", "1.5"})
        EXPECT_EQ(my_lexical_cast(text, 3), 3) << text;
    EXPECT_TRUE(log.contains("[ERROR]: my_lexical_cast failed,but can not cache it!"));
}

TEST(CallbackName, OnlyAScriptNameOfAtMost64Characters)
{
    // Letters, digits, "$", "_" and dots between parts are accepted. The last entry sits exactly
    // on the limit of 64 characters, and the last bad one is a single character over it.
    const std::vector<std::string> good = {
        "cb", "$", "_", "jQuery123_456", "a.b.c", "$x$", std::string(64, 'a')};
    for (const std::string& name : good)
        EXPECT_TRUE(is_valid_callback_name(name)) << name;
    // The first character may be neither a digit nor a dot. The pair of bytes C3 A9 is one
    // accented letter in UTF-8, which shows that letters outside ASCII are refused too.
    const std::vector<std::string> bad = {"",
                                          "1a",
                                          ".a",
                                          "a(b",
                                          "a b",
                                          "a;b",
                                          "a\nb",
                                          "\xC3\xA9",
                                          "a-b",
                                          "a[0]",
                                          std::string(65, 'a')};
    for (const std::string& name : bad)
        EXPECT_FALSE(is_valid_callback_name(name)) << name;
}

// The parameter names are spelled in mixed case on purpose: the valid cases below pass only if
// validate_user finds them in this spelling.
http_param_list credentials(const std::string& name, const std::string& password)
{
    http_param_list params;
    add_http_param(params, "UserName", name);
    add_http_param(params, "PASSWORD", password);
    return params;
}

TEST(UserCheck, ComparesNamesExactlyAndPasswordsPlainOrDeciphered)
{
    // The pass phrase is set before the encryption, because validate_user has to decipher the
    // stored text with the same one.
    set_cipher_pass_phrase("0123456789abcdef", "saltsalt01");
    std::string stored;
    encrypt_base64_text("pass word", stored);
    const LogCapture log;
    // With plain set, the stored password is compared as it stands; otherwise it is deciphered
    // first. So sending the stored cipher text itself as the password fails, and a stored text
    // that cannot be deciphered matches nothing, not even its own copy. An empty name is refused
    // even when the stored name is empty as well. The password pointer of the third case points
    // into stored, which must stay unchanged while the cases run.
    struct Case {
        const char* stored_name;
        std::string stored_password;
        bool plain;
        const char* name;
        const char* password;
        bool valid;
    } cases[] = {
        {"admin", "pass word", true, "admin", "pass word", true},
        {"admin", stored, false, "admin", "pass word", true},
        {"admin", stored, false, "admin", stored.c_str(), false},
        {"admin", "pass word", true, "Admin", "pass word", false},
        {"admin", "pass word", true, "admin", "pass wor", false},
        {"admin", "pass word", true, "admin", "", false},
        {"admin", "pass word", true, "", "pass word", false},
        {"", "", true, "", "", false},
        {"admin", "not base64 !", false, "admin", "not base64 !", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate_user(c.stored_name, c.stored_password, c.plain,
                                credentials(c.name, c.password)),
                  c.valid)
            << c.name << "/" << c.password;
    EXPECT_TRUE(log.contains("[WARNING]: username not matched,input:Admin\n"));
    EXPECT_TRUE(log.contains("[WARNING]: Password not match,valid false\n"));
    EXPECT_TRUE(log.contains("[WARNING]: Username is empty,valid false\n"));
    // The searched text is the start of the right password and the whole of the wrong one, so a
    // single search shows that neither was logged.
    EXPECT_EQ(log.text().find("pass wor"), std::string::npos);
    EXPECT_EQ(log.text().find(stored), std::string::npos);
}

TEST(UserCheck, SameSecretWantsTheSameLengthAndBytes)
{
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "ab"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    // The strings differ only behind a zero byte, so a comparison that ended at it would call them
    // equal.
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(UpdateHttpServiceSettings, TheDaemonsLimits)
{
    // Default-constructed settings are what the listener tests below start from, each changing one
    // field and relying on the others as checked here.
    const UpdateHttpService::Settings settings;
    EXPECT_EQ(settings.request_timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings.max_connections, 256u);
    EXPECT_EQ(settings.accept_pause, std::chrono::seconds(1));
}

// An Update with no items on ephemeral ports, its I/O service run by a thread of its own
// while the test plays clients with blocking sockets.
class ListenerBed : public ::testing::Test {
protected:
    // Called from the test body rather than from SetUp, so that each test can pass its own
    // settings. Port 0 lets the system pick a free port, which is read back after the start.
    void start(const UpdateHttpService::Settings& settings)
    {
        write_file(folder / "config.ini",
                   "[System]\nitems = " + (folder / "items.json") +
                       "\ncipherfile = " + (folder / "cipher.ini") +
                       "\nservers = [\"127.0.0.1:9\"]\n[Update]\nport = 0\n");
        write_file(folder / "cipher.ini", "[Cipher]\ncommandkey = throwaway listener test key\n");
        // The folder holding config.ini is the working directory while Update is built and
        // started; no path to it is passed here.
        const test_support::WorkingDirectory here(folder.path());
        global_update.reset(new Update(UpdateService::Settings(), settings));
        // A failed ASSERT leaves only this function, not the test. No thread is running then,
        // which is why the destructor asks joinable() before it joins.
        ASSERT_TRUE(global_update->start());
        // Read before the thread starts, so the service is not yet in use by anyone else.
        port = global_update->http_service()->local_endpoint().port();
        runner = std::thread([] {
            // The work object keeps run() from returning while no connection is pending. It lives
            // until run() is over, so the thread ends only when the service itself is stopped.
            boost::asio::io_service::work busy(global_update->io_service());
            global_update->io_service().run();
        });
    }
    ~ListenerBed() override
    {
        if (!global_update)
            return;
        // stop() is posted so that it runs on the service's own thread, between handlers and not
        // beside them. The join has to come before the reset, or the thread would still be running
        // on a destroyed I/O service. The reset leaves the global pointer empty for the next test.
        global_update->io_service().post([] { global_update->stop(); });
        if (runner.joinable())
            runner.join();
        global_update.reset();
    }
    tcp::socket connect()
    {
        tcp::socket socket(client_io);
        // This returns once the kernel has completed the connection, which may be before the
        // daemon has accepted it.
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        return socket;
    }
    // Everything the daemon sends until it closes.
    static std::string read_all(tcp::socket& socket)
    {
        std::string text;
        boost::system::error_code error;
        // Without a completion condition the read goes on until an error, normally the end of the
        // stream. The error is dropped and the text received so far is kept, so a connection
        // closed without a reply gives an empty string.
        boost::asio::read(socket, boost::asio::dynamic_buffer(text), error);
        return text;
    }
    std::string ask(const std::string& request)
    {
        tcp::socket socket = connect();
        boost::asio::write(socket, boost::asio::buffer(request));
        return read_all(socket);
    }

    TempFolder folder;
    LogCapture log;
    boost::asio::io_service client_io;
    unsigned short port = 0;
    std::thread runner;
};

const std::string STATUS_REQUEST = "GET /queryUpdateStatus?sid=1 HTTP/1.0\r\n\r\n";

bool is_reply(const std::string& text)
{
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // test that does not scan the rest.
    return text.rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
}

TEST_F(ListenerBed, AHalfSentRequestIsClosedAfterTheTimeOutWhileOthersAreServed)
{
    UpdateHttpService::Settings settings;
    // Short enough for a quick test, yet long enough for the complete request below to be answered
    // while the slow one is still open.
    settings.request_timeout = std::chrono::milliseconds(500);
    start(settings);
    tcp::socket slow = connect();
    boost::asio::write(slow, boost::asio::buffer(std::string("GET /queryUpdateStatus?si")));
    EXPECT_TRUE(is_reply(ask(STATUS_REQUEST)));
    // Served while the slow one is still open: nothing to read on it, not even its end.
    pollfd waiting = {slow.native_handle(), POLLIN, 0};
    // A zero wait makes poll report only the present state, and 0 means neither data nor a
    // hang-up.
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    // Blocks until the daemon closes the connection. The empty text shows that it sent no reply to
    // the unfinished request.
    EXPECT_EQ(read_all(slow), "");
    EXPECT_TRUE(log.contains("Http request not complete in time,close it."));
    // A request that came whole in time is not cut by the time-out.
    EXPECT_TRUE(is_reply(ask(STATUS_REQUEST)));
}

TEST_F(ListenerBed, AConnectionBeyondTheLimitIsClosedAtOnce)
{
    UpdateHttpService::Settings settings;
    settings.max_connections = 2;
    start(settings);
    std::vector<tcp::socket> idle;
    idle.push_back(connect());
    idle.push_back(connect());
    // Each accepted in turn: the third is refused once the two are counted.
    std::string refused = "not yet";
    // The idle connections may not have been accepted yet when the first request goes out, in
    // which case that request is answered. Asking again, with 10 ms between tries, lets the daemon
    // catch up; an empty reply ends the loop.
    for (int n = 0; n < 50 && !refused.empty(); ++n) {
        refused = ask(STATUS_REQUEST);
        if (!refused.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(ask(STATUS_REQUEST), "");
    EXPECT_TRUE(log.contains("[WARNING]: Too many http connections,close the new one:2\n"));
    // The place becomes free only when the daemon notices the close, so the request is repeated
    // again. The tries add up to about a second, far below the 30 seconds of the request time-out,
    // so it is the close and not the time-out that makes room.
    idle.front().close();
    std::string answered;
    for (int n = 0; n < 100 && answered.empty(); ++n) {
        answered = ask(STATUS_REQUEST);
        if (answered.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(is_reply(answered));
}

// The process's descriptor limit lowered for as long as it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Only the soft limit changes. The hard limit stays as it was, which lets an unprivileged
        // process raise the soft one again.
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { restore(); }
    // May be called before the destructor, which then merely sets the same saved values once more.
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_;
};

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++count;
    return count;
}

TEST_F(ListenerBed, AnAcceptWithoutDescriptorsPausesAndThenGoesOn)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own checks take descriptors (a pipe to probe memory).
    GTEST_SKIP() << "not with the sanitizers";
#endif
    UpdateHttpService::Settings settings;
    // Shorter than the 150 ms sleep below, so a retry also falls into the time without
    // descriptors.
    settings.accept_pause = std::chrono::milliseconds(100);
    start(settings);
    // The client's socket exists before the limit leaves no descriptor for the accept.
    tcp::socket client(client_io);
    client.open(tcp::v4());
    // The limit is one above the highest number allowed. With descriptors 0 to 9 in use, the count
    // is 11 with the directory, the limit becomes 10, and the next descriptor, number 10, is
    // refused.
    DescriptorLimit limit(open_descriptors() - 1); // the count includes the directory's own
    // Succeeds without the daemon's help: the kernel completes the connection and keeps it queued
    // until an accept takes it.
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // The log cannot be read meanwhile (it takes a descriptor): give the accept a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    limit.restore();
    EXPECT_TRUE(log.contains("[WARNING]: Http accept failed,wait a while:"));
    // Written on the connection that was waiting during the failed accept, so a reply shows that
    // it was kept and taken by a later try.
    boost::asio::write(client, boost::asio::buffer(STATUS_REQUEST));
    EXPECT_TRUE(is_reply(read_all(client)));
}

} // namespace management_http_test
