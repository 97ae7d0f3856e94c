// The management interface's pieces: the query-string parser, the callback rule, the
// user check, and the listener's request time-out and connection limit over loopback.
#include "test_support.hpp"

#include "Update.hpp"
#include "http/QueryString.hpp"
#include "log/StatusCodes.hpp"
#include "management/HttpRequestContext.hpp"
#include "management/UpdateHttpService.hpp"
#include "management/UserCheck.hpp"
#include "management/UserCheckLimit.hpp"
#include "util/CipherUtil.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <atomic>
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

// Standard pairs have an equality operator, so one EXPECT_EQ compares a whole parameter list, with
// its order and duplicates.
typedef std::vector<std::pair<std::string, std::string>> Pairs;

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
    // Text is cut at "&", and a piece counts only with exactly one "=": of "a&b=1=2&c=3" only c is
    // left. Names are decoded like values, and "+" stays a plus sign. For the non-hex rows, "%zz"
    // gives -1 * 16 - 1 = -17, which is 239 or EF; "%z1" gives -16 + 1 = -15, which is F1; "%1z"
    // gives 16 - 1 = 15. The "%00" row builds its value by length, since a plain literal would end
    // at the zero byte.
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
    // Two parameters match here in different case; the first in the text wins, so the value is "1"
    // and not "2".
    EXPECT_TRUE(find_param_nocase(params, "sid", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(find_param_nocase(params, "CALLBACK", value));
    EXPECT_EQ(value, "cb");
    // The length of 8 keeps the zero byte inside the name. A comparison that stopped at that byte
    // would take the name for "host".
    parse_query_string(std::string("host\0x=1", 8), params);
    EXPECT_FALSE(find_param_nocase(params, "host", value));
    EXPECT_TRUE(equals_ignoring_case("/checkupdate", "/checkUpdate"));
    // The 13 bytes are the 12 of the path and one zero byte, which has to count as a difference.
    EXPECT_FALSE(equals_ignoring_case(std::string("/checkUpdate\0", 13), "/checkUpdate"));
}

TEST(QueryString, LexicalCastGivesTheDefaultForWhatIsNoInt)
{
    const LogCapture log;
    EXPECT_EQ(my_lexical_cast("42", 0), 42);
    EXPECT_EQ(my_lexical_cast("-7", 0), -7);
    // The default is 3 rather than 0, so a conversion that yields zero on failure would show. The
    // texts cover nothing at all, no digits, something after or before the digits, a value beyond
    // a 32-bit int, and a fraction.
    for (const char* text : {"", "abc", "7+", " 7", "99999999999", "1.5"})
        EXPECT_EQ(my_lexical_cast(text, 3), 3) << text;
    EXPECT_TRUE(log.contains("[ERROR]: my_lexical_cast failed,but can not cache it!"));
}

TEST(CallbackName, OnlyAScriptNameOfAtMost64Characters)
{
    // A digit or a dot may follow the first character but not be it. The run of 64 letters sits
    // exactly on the limit, and the one of 65 in the other table is the first length refused.
    const std::vector<std::string> good = {
        "cb", "$", "_", "jQuery123_456", "a.b.c", "$x$", std::string(64, 'a')};
    for (const std::string& name : good)
        EXPECT_TRUE(is_valid_callback_name(name)) << name;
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

// The parameter names are in mixed case on purpose: the rows that expect success pass only if the
// user check looks them up without regard to case.
http_param_list credentials(const std::string& name, const std::string& password)
{
    http_param_list params;
    add_http_param(params, "UserName", name);
    add_http_param(params, "PASSWORD", password);
    return params;
}

TEST(UserCheck, ComparesNamesExactlyAndPasswordsPlainOrDeciphered)
{
    // The pass phrase has to be set before the encryption, and stay the same until the table has
    // run, because the second row succeeds only if stored deciphers to the password again.
    set_cipher_pass_phrase("0123456789abcdef", "saltsalt01");
    std::string stored;
    encrypt_base64_text("pass word", stored);
    const LogCapture log;
    LogLimiter lines(100); // room for every line of the table
    // The flag plain tells whether stored_password is readable text or cipher text. The cipher
    // text itself is no valid password, an empty user name fails even against an empty stored one,
    // and a stored password that cannot be deciphered refuses even the identical input. The third
    // row points into stored, which must therefore not change before the loop is done.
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
                                credentials(c.name, c.password), lines),
                  c.valid)
            << c.name << "/" << c.password;
    EXPECT_TRUE(log.contains("[WARNING]: username not matched,input:Admin\n"));
    EXPECT_TRUE(log.contains("[WARNING]: Password not match,valid false\n"));
    EXPECT_TRUE(log.contains("[WARNING]: Username is empty,valid false\n"));
    // The shortened password is also the start of the full one, so this one search shows that
    // neither was logged. The next line does the same for the cipher text.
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
    // The strings differ only behind a zero byte, so the comparison must go by length and not stop
    // there.
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(UserCheckLimit, FiveFailuresStopTheChecksOfThatAddressForItsWindow)
{
    // Short enough for the test to wait it out, but long enough for the calls before the sleep to
    // fall within it.
    const std::chrono::milliseconds window(200);
    UserCheckLimit limit(window);
    const auto guesser = boost::asio::ip::make_address("127.0.0.2");
    const auto other = boost::asio::ip::make_address("127.0.0.3");
    // Starts as true so that the first EXPECT_FALSE proves that allows() writes the flag even when
    // it has nothing to warn of.
    bool warn = true;
    for (int n = 0; n < UserCheckLimit::FAILURES; ++n) {
        // The check is asked for before its failure is recorded, so the last of the permitted
        // attempts still goes through and the refusal begins with the one after it.
        EXPECT_TRUE(limit.allows(guesser, warn)) << n;
        EXPECT_FALSE(warn);
        limit.failed(guesser);
    }
    // Refused from now on, warned of once.
    EXPECT_FALSE(limit.allows(guesser, warn));
    EXPECT_TRUE(warn);
    // The second refusal leaves warn false: a caller that logs when the flag is set writes one
    // line, however often the address comes back.
    EXPECT_FALSE(limit.allows(guesser, warn));
    EXPECT_FALSE(warn);
    EXPECT_TRUE(limit.allows(other, warn));
    // Once the window has passed, the address starts afresh.
    std::this_thread::sleep_for(window + std::chrono::milliseconds(20));
    EXPECT_TRUE(limit.allows(guesser, warn));
    // One new failure must not refuse the address. Had the old count survived the window, this
    // failure would come on top of a full count.
    limit.failed(guesser);
    EXPECT_TRUE(limit.allows(guesser, warn));
}

TEST(UserCheckLimit, AMillionFailuresFromAsManyAddressesKeepTheLatestGuessersCounted)
{
    // With a window this long, the bound on the held addresses has to come from the limit on their
    // number and not from entries running out.
    UserCheckLimit limit(std::chrono::minutes(1));
    std::size_t most = 0;
    for (std::uint32_t n = 0; n < 1000000; ++n) {
        // All over 127/8, and as many IPv6 addresses.
        boost::asio::ip::address_v6::bytes_type v6 = {{0xfd}};
        // Writes n into the last four bytes, lowest byte last: 258 becomes fd00::102. Different
        // values of n thus give different addresses.
        for (int byte = 0; byte < 4; ++byte)
            v6[15 - byte] = static_cast<unsigned char>(n >> (8 * byte));
        const boost::asio::ip::address address =
            n % 2 ? boost::asio::ip::address(boost::asio::ip::address_v4(0x7f000000u + n))
                  : boost::asio::ip::address(boost::asio::ip::address_v6(v6));
        limit.failed(address);
        // The size is sampled once in a thousand rounds and again after the loop; the bound tested
        // is twice ADDRESS_LIMIT.
        if (n % 1000 == 0)
            most = std::max(most, limit.held());
    }
    EXPECT_LE(std::max(most, limit.held()), 2 * UserCheckLimit::ADDRESS_LIMIT);
    const auto guesser = boost::asio::ip::make_address("127.0.0.2");
    bool warn = false;
    for (int n = 0; n < UserCheckLimit::FAILURES; ++n)
        limit.failed(guesser);
    EXPECT_FALSE(limit.allows(guesser, warn)) << "the latest address is counted";
    EXPECT_TRUE(warn);
}

TEST(UpdateHttpServiceSettings, TheDaemonsLimits)
{
    // Tests below take these defaults and change only the values they are about, so a changed
    // default can alter what they exercise.
    const UpdateHttpService::Settings settings;
    EXPECT_EQ(settings.request_timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings.max_connections, 256u);
    EXPECT_EQ(settings.max_connections_per_address, 32u);
    EXPECT_EQ(settings.user_check_window, std::chrono::minutes(1));
    EXPECT_EQ(settings.accept_pause, std::chrono::seconds(1));
}

// An Update with no items on ephemeral ports, its I/O service run by a thread of its own
// while the test plays clients with blocking sockets.
class ListenerBed : public ::testing::Test {
protected:
    // Returns void because ASSERT_TRUE can only leave such a function. Without items no items file
    // is written, though the configuration still names it.
    void start(const UpdateHttpService::Settings& settings,
               const UpdateService::Settings& service_settings = UpdateService::Settings(),
               const std::string& items = "")
    {
        if (!items.empty())
            write_file(folder / "items.json", items);
        // Port 0 lets the system pick a free port, so test runs do not collide; the port chosen is
        // read back after the start.
        write_file(folder / "config.ini",
                   "[System]\nitems = " + (folder / "items.json") +
                       "\ncipherfile = " + (folder / "cipher.ini") +
                       "\nservers = [\"127.0.0.1:9\"]\n[Update]\nport = 0\n");
        write_file(folder / "cipher.ini", "[Cipher]\ncommandkey = throwaway listener test key\n");
        // Makes the folder with the configuration the working directory until start() returns.
        const test_support::WorkingDirectory here(folder.path());
        global_update.reset(new Update(service_settings, settings));
        ASSERT_TRUE(global_update->start());
        // Read before the runner thread exists, so nothing else is using the service at that
        // moment.
        port = global_update->http_service()->local_endpoint().port();
        runner = std::thread([] {
            // Keeps run() from returning while no handler is pending. It therefore ends only once
            // the service is stopped, which the destructor brings about.
            boost::asio::io_service::work busy(global_update->io_service());
            global_update->io_service().run();
        });
    }
    ~ListenerBed() override
    {
        if (!global_update)
            return;
        // Posted so that stop() runs on the runner thread, in turn with the handlers, instead of
        // beside them. The join must come before the reset because the runner uses global_update
        // until run() returns. If start() failed before the thread was made, there is nothing to
        // join.
        global_update->io_service().post([] { global_update->stop(); });
        if (runner.joinable())
            runner.join();
        global_update.reset();
    }
    // A connection from the loopback address from.
    tcp::socket connect(const char* from = "127.0.0.1")
    {
        tcp::socket socket(client_io);
        socket.open(tcp::v4());
        // On Linux the whole 127/8 block is local, so one machine can play clients with different
        // addresses. Port 0 takes any free client port.
        socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        return socket;
    }
    // Everything the daemon sends until it closes.
    static std::string read_all(tcp::socket& socket)
    {
        std::string text;
        boost::system::error_code error;
        // Blocks until the connection ends. The end of the stream and a reset both arrive as an
        // error, which is ignored, so an empty text means closed without a reply.
        boost::asio::read(socket, boost::asio::dynamic_buffer(text), error);
        return text;
    }
    std::string ask(const std::string& request, const char* from = "127.0.0.1")
    {
        tcp::socket socket = connect(from);
        boost::asio::write(socket, boost::asio::buffer(request));
        return read_all(socket);
    }

    // Members outlive the destructor's body, so the folder and the log capture are still there
    // while the daemon stops.
    TempFolder folder;
    LogCapture log;
    boost::asio::io_service client_io;
    unsigned short port = 0;
    std::thread runner;
};

const std::string STATUS_REQUEST = "GET /queryUpdateStatus?sid=1 HTTP/1.0\r\n\r\n";

bool is_reply(const std::string& text)
{
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    return text.rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
}

TEST_F(ListenerBed, AHalfSentRequestIsClosedAfterTheTimeOutWhileOthersAreServed)
{
    UpdateHttpService::Settings settings;
    settings.request_timeout = std::chrono::milliseconds(500);
    start(settings);
    tcp::socket slow = connect();
    // Stops in the middle of the query, so neither the request line nor the headers are complete
    // and only the time-out can end it.
    boost::asio::write(slow, boost::asio::buffer(std::string("GET /queryUpdateStatus?si")));
    EXPECT_TRUE(is_reply(ask(STATUS_REQUEST)));
    // Served while the slow one is still open: nothing to read on it, not even its end.
    pollfd waiting = {slow.native_handle(), POLLIN, 0};
    // A wait of 0 makes poll return at once, and its result 0 means neither data nor a close has
    // arrived.
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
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
    // A connect returns when the system has completed it, which may be before the daemon has
    // accepted and counted it. Hence up to 50 tries, 10 milliseconds apart; an empty answer is the
    // refusal that ends them.
    for (int n = 0; n < 50 && !refused.empty(); ++n) {
        refused = ask(STATUS_REQUEST);
        if (!refused.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(ask(STATUS_REQUEST), "");
    EXPECT_TRUE(log.contains("[WARNING]: Too many http connections,close the new one:2\n"));
    // Closing one idle client frees a place only after the daemon has noticed it, so the requests
    // are repeated for about a second.
    idle.front().close();
    std::string answered;
    for (int n = 0; n < 100 && answered.empty(); ++n) {
        answered = ask(STATUS_REQUEST);
        if (answered.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(is_reply(answered));
}

TEST_F(ListenerBed, AnAddressBeyondItsConnectionsIsClosedAtOnceWhileOthersAreServed)
{
    UpdateHttpService::Settings settings;
    // The overall limit keeps its default, so two idle connections can only run into the limit for
    // one address.
    settings.max_connections_per_address = 2;
    start(settings);
    std::vector<tcp::socket> idle;
    idle.push_back(connect("127.0.0.2"));
    idle.push_back(connect("127.0.0.2"));
    std::string refused = "not yet";
    for (int n = 0; n < 50 && !refused.empty(); ++n) {
        refused = ask(STATUS_REQUEST, "127.0.0.2");
        if (!refused.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused, "");
    EXPECT_TRUE(is_reply(ask(STATUS_REQUEST, "127.0.0.3")));
    EXPECT_TRUE(is_reply(ask(STATUS_REQUEST)));
    EXPECT_TRUE(log.contains(
        "[WARNING]: Too many http connections from one address,close the new one:127.0.0.2\n"));
    idle.front().close();
    std::string answered;
    for (int n = 0; n < 100 && answered.empty(); ++n) {
        answered = ask(STATUS_REQUEST, "127.0.0.2");
        if (answered.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(is_reply(answered));
}

std::size_t occurrences(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    // Moves on by one character and not by the length of the piece, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

// A status request whose line and headers are size bytes long.
std::string request_with_head_of(std::size_t size)
{
    const std::string line = "GET /queryUpdateStatus?sid=1 HTTP/1.0\r\n";
    const std::string name = "X-Pad: ";
    const std::string end = "\r\n\r\n";
    // The fixed parts take 39 + 7 + 4 = 50 bytes, so a size of 60 gets 10 letters of padding. The
    // size must be at least 50, or the unsigned subtraction wraps around.
    return line + name + std::string(size - line.size() - name.size() - end.size(), 'p') + end;
}

TEST_F(ListenerBed, ALineAndHeadersBeyondTheirLimitAreDroppedWithoutReply)
{
    start(UpdateHttpService::Settings());
    // The limit itself is still allowed; one byte more, on the next line, is already dropped.
    EXPECT_TRUE(is_reply(ask(request_with_head_of(http_connection::HEAD_LIMIT))));
    EXPECT_EQ(ask(request_with_head_of(http_connection::HEAD_LIMIT + 1)), "");
    EXPECT_TRUE(
        log.contains("[ERROR]: Request line and headers too long,maybe attack:127.0.0.1\n"));
    // A head that never ends is dropped at the limit too, long before the parser's own.
    tcp::socket endless = connect();
    boost::system::error_code error;
    // Sends at most 100 lines of 1012 bytes. Once the daemon has closed, a write reports an error,
    // which ends the loop instead of throwing.
    for (int n = 0; n < 100 && !error; ++n)
        boost::asio::write(
            endless, boost::asio::buffer("X-Filler: " + std::string(1000, 'f') + "\r\n"), error);
    EXPECT_EQ(read_all(endless), "");
}

// A chunked status request (body "sid=1") whose bytes other than its body are size bytes
// long: line, headers, chunk framing, then trailer lines "a:b" and a padding trailer.
std::string chunked_request_with_head_of(std::size_t size)
{
    const std::string head = "POST /queryUpdateStatus HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                             "\r\n5\r\n";
    const std::string body = "sid=1";
    std::string rest = "\r\n0\r\n";
    for (int n = 0; n < 1000; ++n)
        rest += "a:b\r\n";
    const std::string pad = "X-Pad: ";
    const std::string end = "\r\n\r\n";
    // The padding is worked out before anything is appended, so rest.size() is still the length
    // without it. The body is left out of the sum: the whole request is size + 5 bytes long.
    rest += pad + std::string(size - head.size() - rest.size() - pad.size() - end.size(), 'p');
    return head + body + rest + end;
}

// A status request with count header lines.
std::string request_with_lines(int count)
{
    std::string request = "GET /queryUpdateStatus?sid=1 HTTP/1.0\r\n";
    // Numbered names keep the headers distinct; a count of 2 gives H0 and H1. The request line is
    // not part of the count.
    for (int n = 0; n < count; ++n)
        request += "H" + std::to_string(n) + ": v\r\n";
    return request + "\r\n";
}

TEST_F(ListenerBed, TrailersCountTowardTheHeadLimitAndAHundredLinesAreKept)
{
    start(UpdateHttpService::Settings());
    // The first row is answered in spite of its thousand trailer lines, while 101 header lines are
    // refused: trailers count by their bytes, not toward the hundred lines.
    const std::pair<std::string, bool> cases[] = {
        // (request, answered); the long ones arrive in several reads, lines split
        {chunked_request_with_head_of(http_connection::HEAD_LIMIT), true},
        {chunked_request_with_head_of(http_connection::HEAD_LIMIT + 1), false},
        {request_with_lines(100), true},
        {request_with_lines(101), false},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters, so that a failure does not print a request of full length.
        SCOPED_TRACE(c.first.substr(0, 40));
        EXPECT_EQ(is_reply(ask(c.first)), c.second);
    }
    EXPECT_TRUE(
        log.contains("[ERROR]: Request line and headers too long,maybe attack:127.0.0.1\n"));
    EXPECT_FALSE(log.contains("Parse http failed:"));
    // Trailers that never end are dropped at the limit too.
    tcp::socket endless = connect();
    boost::system::error_code error;
    // One whole chunk and the closing chunk of size 0, but no empty line after it: whatever
    // follows is read as trailers.
    boost::asio::write(endless,
                       boost::asio::buffer(std::string("POST / HTTP/1.1\r\nTransfer-Encoding: "
                                                       "chunked\r\n\r\n1\r\nx\r\n0\r\n")),
                       error);
    for (int n = 0; n < 100 && !error; ++n)
        boost::asio::write(endless, boost::asio::buffer(std::string(1000, 'a') + ":b\r\n"),
                           error);
    EXPECT_EQ(read_all(endless), "");
}

TEST_F(ListenerBed, AnAddressThatFailedFiveUserChecksGetsNoCheckUntilItsWindowHasPassed)
{
    const std::string program = folder / "client/program";
    boost::filesystem::create_directories(folder / "client");
    // Written beside the program that the item names as its host; the user check takes the name
    // and password from there.
    write_file(folder / "client/config.ini",
               "[User]\nusername = admin\npassword = right\nplainpass = 1\n");
    UpdateService::Settings service_settings;
    service_settings.guard.second = std::chrono::milliseconds(5);
    service_settings.guard.stop_wait = std::chrono::milliseconds(20);
    service_settings.guard.restart_polls = 0;
    // Atomic because start_program runs on the runner thread while the test thread reads the
    // count.
    std::atomic<int> starts(0);
    service_settings.guard.start_program =
        [&starts](boost::asio::io_service& io_service, const std::string&, RunningChild&,
                  const AutoUpdateService::StartCompletion& done) {
            ++starts;
            // Posted rather than called directly, so the completion runs only after start_program
            // has returned to its caller.
            io_service.post([done] { done(0, ""); });
        };
    UpdateHttpService::Settings settings;
    // The five wrong requests and the two right ones after them must all fit into this window,
    // while the sleep further down must exceed it.
    settings.user_check_window = std::chrono::milliseconds(500);
    start(settings, service_settings,
          R"([{"ginterval":300,"guard":2,"host":")" + program +
              R"(","interval":18000,"osid":4,"port":9,"sid":1,"ver":1}])");
    const std::string wrong =
        "GET /restartService?sid=1&username=admin&password=wrong HTTP/1.0\r\n\r\n";
    const std::string right =
        "GET /restartService?sid=1&username=admin&password=right HTTP/1.0\r\n\r\n";
    const std::string refused = std::string("{\"errorMsg\":\"") +
                                get_status_message(VMR_USER_AUTHENTICATED_FAILED) +
                                "\",\"errorcode\":8,\"success\":false}";
    const auto content = [](const std::string& reply) {
        return reply.substr(reply.find("\r\n\r\n") + 4);
    };
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(content(ask(wrong, "127.0.0.2")), refused) << n;
    // The right password is not even compared now, from that address.
    EXPECT_EQ(content(ask(right, "127.0.0.2")), refused);
    // Asked a second time so that the count of warnings below proves one line for two refusals.
    EXPECT_EQ(content(ask(right, "127.0.0.2")), refused);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(occurrences(log.text(), "[WARNING]: Too many failed user checks,refuse the address "
                                      "for a while:127.0.0.2\n"),
              1u);
    // After the window it is: the program is started (and the one start ends unanswered).
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    const std::string restarted = content(ask(right, "127.0.0.2"));
    // Only the difference from the refusal is checked; that the check passed is shown by the
    // program having been started once.
    EXPECT_NE(restarted, refused);
    EXPECT_EQ(starts, 1);
}

// The process's descriptor limit lowered for as long as it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // Changes a copy and only its soft limit. The hard limit stays as it was, so the old value
        // can be put back without privileges.
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Restoring twice does no harm, so a test may call restore() early and still rely on this when
    // it leaves by another way.
    ~DescriptorLimit() { restore(); }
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
#ifdef ORV_ADDRESS_SANITIZER
    // The sanitizers' own checks take descriptors (a pipe to probe memory).
    GTEST_SKIP() << "not with the sanitizers";
#endif
    UpdateHttpService::Settings settings;
    settings.accept_pause = std::chrono::milliseconds(100);
    start(settings);
    // The client's socket exists before the limit leaves no descriptor for the accept.
    tcp::socket client(client_io);
    client.open(tcp::v4());
    // With 12 descriptors open the count is 13 and the limit becomes 12, which allows the numbers
    // 0 to 11. If those are the ones in use, the next accept gets none; descriptors already open
    // keep working.
    DescriptorLimit limit(open_descriptors() - 1); // the count includes the directory's own
    // Succeeds without the daemon's accept, because the system completes the connection and queues
    // it on the listening socket.
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // The log cannot be read meanwhile (it takes a descriptor): give the accept a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Has to come before the log is read, and lets the accept after the next pause succeed.
    limit.restore();
    EXPECT_TRUE(log.contains("[WARNING]: Http accept failed,wait a while:"));
    // The same connection is used, so a reply proves that it stayed queued through the failed
    // accepts and was not lost.
    boost::asio::write(client, boost::asio::buffer(STATUS_REQUEST));
    EXPECT_TRUE(is_reply(read_all(client)));
}

} // namespace management_http_test
