// Load generator for the daemon's UDP command port (or the bare echo loop), on loopback.
//   udp_load PORT KEYFILE ACTION SOCKETS WINDOW COUNT SECONDS [HOSTPREFIX [FRAMES]]
// One thread per socket keeps WINDOW commands in flight, COUNT commands in all, for at
// most SECONDS, FRAMES commands a datagram (1 by default); an answer is matched by its
// exchangeid, and a command unanswered after a second counts as lost. ACTION 5913 sends
// echoes, 5915 registrations of distinct hosts HOSTPREFIX<n> (guard 1, a large interval:
// the daemon neither probes nor starts them).
// Prints one line: sent, answered, lost, bad (an answer with a non-zero result or that
// does not parse), seconds (first send to last answer) and rate (answers per second).
#include "exchange/ExchangeCommand.hpp"
#include "exchange/Rc4Cipher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const std::uint32_t LUCK_CIPHERED = 0x48866804;
const std::uint32_t LUCK_CLEAR = 0x48866803;
const auto LOSS_AFTER = std::chrono::seconds(1);
// Room for one frame, and the most frames in a datagram.
const std::size_t FRAME_SPACE = 2048;
const int MAX_FRAMES = 30;

struct Settings {
    int port = 0;
    std::string key;
    int action = orvantis::ACTION_UPSERVICE_ECHO;
    int sockets = 4;
    int window = 16;
    long count = 100000;
    int seconds = 20;
    std::string host_prefix;
    int frames = 1;
};

struct Totals {
    long sent = 0;
    long answered = 0;
    long lost = 0;
    long bad = 0;
    Clock::time_point last_answer;
};

void put_uint32(unsigned char* out, std::uint32_t value)
{
    for (int n = 0; n < 4; ++n)
        out[n] = static_cast<unsigned char>(value >> (8 * n));
}

std::uint32_t get_uint32(const unsigned char* in)
{
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// One socket's load: its own cipher and envelope, so threads share nothing.
class Worker {
public:
    Worker(const Settings& settings, int index, long quota)
        : settings_(settings), index_(index), quota_(quota)
    {
        cipher_.init(reinterpret_cast<const unsigned char*>(settings_.key.data()),
                     settings_.key.size());
    }

    bool open()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<unsigned short>(settings_.port));
        // Connected: only the target's datagrams arrive, and send needs no address.
        return fd_ >= 0 &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }

    void run(const Clock::time_point start)
    {
        const Clock::time_point stop_sending = start + std::chrono::seconds(settings_.seconds);
        Clock::time_point next_scan = start + std::chrono::milliseconds(10);
        bool sending = true;
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= stop_sending)
                sending = false;
            while (sending && totals_.sent < quota_ &&
                   in_flight_.size() + static_cast<std::size_t>(settings_.frames) <=
                       static_cast<std::size_t>(settings_.window))
                send_datagram(now);
            if (in_flight_.empty() && (!sending || totals_.sent >= quota_))
                break;
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 10) > 0)
                receive_all();
            if (Clock::now() >= next_scan) {
                expire(Clock::now());
                next_scan = Clock::now() + std::chrono::milliseconds(10);
            }
        }
        ::close(fd_);
    }

    const Totals& totals() const { return totals_; }

private:
    // Sends the next FRAMES commands (fewer at the end of the quota) in one datagram.
    void send_datagram(Clock::time_point now)
    {
        std::size_t size = 0;
        std::vector<std::uint32_t> ids;
        for (int n = 0; n < settings_.frames && totals_.sent + n < quota_; ++n) {
            ids.push_back(static_cast<std::uint32_t>(index_) << 24 |
                          static_cast<std::uint32_t>(totals_.sent + n + 1));
            size += pack(ids.back(), datagram_ + size);
        }
        if (::send(fd_, datagram_, size, 0) < 0)
            return; // counted as lost when its time is up
        for (const std::uint32_t id : ids)
            in_flight_[id] = now;
        totals_.sent += static_cast<long>(ids.size());
    }

    // Writes the frame of command id at out; its size.
    std::size_t pack(std::uint32_t id, unsigned char* out)
    {
        command_.Clear();
        command_.set_action(settings_.action);
        command_.set_exchangeid(id);
        command_.set_sessionid(id);
        if (settings_.action == orvantis::ACTION_UPSERVICE_REGHOST)
            command_.set_data(registration(id));
        else
            command_.set_data("ping");
        const std::size_t body = command_.ByteSizeLong();
        command_.SerializeToArray(out + 8, static_cast<int>(body));
        const bool ciphered = orvantis::is_ciphered_action(settings_.action);
        put_uint32(out, ciphered ? LUCK_CIPHERED : LUCK_CLEAR);
        put_uint32(out + 4, static_cast<std::uint32_t>(body));
        if (ciphered)
            cipher_.crypt(out + 8, body);
        return body + 8;
    }

    std::string registration(std::uint32_t id) const
    {
        return "{\"sid\":1,\"osid\":4,\"ver\":10014,\"guard\":1,\"host\":\"" +
               settings_.host_prefix + std::to_string(id) +
               "\",\"interval\":2000000000,\"ginterval\":300,\"port\":9}";
    }

    void receive_all()
    {
        for (;;) {
            const ssize_t n = ::recv(fd_, answer_, sizeof answer_, MSG_DONTWAIT);
            if (n < 0)
                return;
            on_answer(static_cast<std::size_t>(n));
        }
    }

    void on_answer(std::size_t n)
    {
        if (n < 8 || get_uint32(answer_ + 4) != n - 8) {
            ++totals_.bad;
            return;
        }
        if (get_uint32(answer_) == LUCK_CIPHERED)
            cipher_.crypt(answer_ + 8, n - 8);
        if (!reply_.ParseFromArray(answer_ + 8, static_cast<int>(n - 8))) {
            ++totals_.bad;
            return;
        }
        const auto found = in_flight_.find(reply_.exchangeid());
        if (found == in_flight_.end())
            return; // already counted as lost
        in_flight_.erase(found);
        if (reply_.result() != 0)
            ++totals_.bad;
        ++totals_.answered;
        totals_.last_answer = Clock::now();
    }

    void expire(Clock::time_point now)
    {
        for (auto entry = in_flight_.begin(); entry != in_flight_.end();) {
            if (now - entry->second > LOSS_AFTER) {
                ++totals_.lost;
                entry = in_flight_.erase(entry);
            } else {
                ++entry;
            }
        }
    }

    const Settings& settings_;
    const int index_;
    const long quota_;
    int fd_ = -1;
    orvantis::Rc4Cipher cipher_;
    orvantis::ExchangeCommand command_;
    orvantis::ExchangeCommand reply_;
    std::unordered_map<std::uint32_t, Clock::time_point> in_flight_;
    Totals totals_;
    unsigned char datagram_[FRAME_SPACE * MAX_FRAMES];
    unsigned char answer_[65536];
};

bool read_settings(int argc, char** argv, Settings& settings)
{
    if (argc < 8)
        return false;
    settings.port = std::atoi(argv[1]);
    std::ifstream key_file(argv[2], std::ios::binary);
    settings.key.assign(std::istreambuf_iterator<char>(key_file), std::istreambuf_iterator<char>());
    settings.action = std::atoi(argv[3]);
    settings.sockets = std::atoi(argv[4]);
    settings.window = std::atoi(argv[5]);
    settings.count = std::atol(argv[6]);
    settings.seconds = std::atoi(argv[7]);
    if (argc > 8)
        settings.host_prefix = argv[8];
    if (argc > 9)
        settings.frames = std::atoi(argv[9]);
    return settings.port > 0 && !settings.key.empty() && settings.sockets > 0 &&
           settings.sockets < 256 && settings.window > 0 && settings.count > 0 &&
           settings.frames > 0 && settings.frames <= MAX_FRAMES && settings.frames <= settings.window &&
           settings.count / settings.sockets < (1L << 24) && settings.seconds > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!read_settings(argc, argv, settings)) {
        std::fprintf(stderr, "usage: udp_load PORT KEYFILE ACTION SOCKETS WINDOW COUNT SECONDS "
                             "[HOSTPREFIX [FRAMES]]\n");
        return 2;
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (int n = 0; n < settings.sockets; ++n) {
        const long quota = settings.count / settings.sockets +
                           (n < settings.count % settings.sockets ? 1 : 0);
        workers.emplace_back(new Worker(settings, n + 1, quota));
        if (!workers.back()->open()) {
            std::perror("udp_load");
            return 1;
        }
    }
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& worker : workers)
        threads.emplace_back([&worker, start] { worker->run(start); });
    for (std::thread& thread : threads)
        thread.join();

    Totals all;
    all.last_answer = start;
    for (const auto& worker : workers) {
        const Totals& part = worker->totals();
        all.sent += part.sent;
        all.answered += part.answered;
        all.lost += part.lost;
        all.bad += part.bad;
        if (part.answered > 0 && part.last_answer > all.last_answer)
            all.last_answer = part.last_answer;
    }
    const double seconds = std::chrono::duration<double>(all.last_answer - start).count();
    std::printf("sent %ld answered %ld lost %ld bad %ld seconds %.3f rate %.0f\n", all.sent,
                all.answered, all.lost, all.bad, seconds,
                seconds > 0 ? all.answered / seconds : 0.0);
    return 0;
}
