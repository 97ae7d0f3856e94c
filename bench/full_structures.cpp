// What each structure that senders' commands add to costs in memory when full: fills it to
// its caps with the largest entries a sender can make (commands of 1,400 bytes of data, the
// most a frame of 1,500 bytes carries with its other fields), and reads the heap in use
// (mallinfo2) before and after. Prints one line a structure: its name, its cap and the bytes.
//   full_structures
#include "exchange/PendingExchangeTable.hpp"
#include "exchange/SimpleUdpExchangeProcesser.hpp"
#include "items/ItemsCommit.hpp"
#include "management/HttpConnectionBoard.hpp"
#include "management/UserCheckLimit.hpp"
#include "sender/LookupQueue.hpp"
#include "sender/RecentCommands.hpp"
#include "sender/SenderCheck.hpp"
#include "sender/WaitingCommands.hpp"

#include <boost/make_shared.hpp>

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

using namespace orvantis;
using namespace orvantis::update;
using boost::asio::ip::udp;

namespace {

const std::size_t DATA = 1400;
const WaitingCommand::Clock::time_point T0 = WaitingCommand::Clock::now();

std::size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

udp::endpoint sender(std::size_t n)
{
    return udp::endpoint(boost::asio::ip::address_v6(boost::asio::ip::address_v6::bytes_type{
                             {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}}),
                         static_cast<unsigned short>(1024 + n));
}

// A registration whose data, an item, is DATA bytes long.
ExchangeCommandPtr registration(std::size_t n)
{
    const std::string head = "{\"ginterval\":1,\"guard\":3,\"host\":\"/opt/";
    const std::string tail =
        "\",\"interval\":3600,\"osid\":4,\"port\":" + std::to_string(1024 + n) +
        ",\"sid\":1,\"ver\":10014}";
    const ExchangeCommandPtr command = boost::make_shared<ExchangeCommand>();
    command->set_action(ACTION_UPSERVICE_REGHOST);
    command->set_exchangeid(static_cast<std::uint32_t>(n + 1));
    command->set_data(head + std::string(DATA - head.size() - tail.size(), 'p') + tail);
    return command;
}

// A registration from the n-th sender waiting as the rule holds it once read: its item and
// the program it names.
WaitingCommandPtr read_registration(std::size_t n, bool listed, unsigned short port)
{
    const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
    waiting->command = registration(n);
    waiting->sender = sender(n);
    waiting->sender.port(port);
    waiting->listed = listed;
    waiting->arrived = waiting->lookup_after = T0;
    waiting->item = boost::make_shared<AutoUpdateItem>();
    std::string problem;
    parse_update_item(waiting->command->data(), *waiting->item, &problem);
    waiting->program = waiting->item->host;
    waiting->sockets.push_back(port);
    waiting->prepared = true;
    waiting->needs_walk = false;
    return waiting;
}

std::size_t recent_commands()
{
    const std::size_t before = heap_in_use();
    RecentCommands recent;
    int result = 0;
    RecentCommands::Ticket ticket = 0;
    // A port each for the other ports' share, 64 on each of 20 listed items' ports.
    for (std::size_t n = 0; n < RecentCommands::UNLISTED_LIMIT; ++n)
        recent.offer(sender(n), *registration(n), false, T0, result, ticket);
    for (std::size_t n = 0; n < RecentCommands::LISTED_LIMIT; ++n)
        recent.offer(sender(60000 + n % 20), *registration(n), true, T0, result, ticket);
    return heap_in_use() - before;
}

// One for each first that the recent commands remember, as ProgramCommands keeps them.
std::size_t copies_checked_again()
{
    const std::size_t before = heap_in_use();
    std::multimap<WaitingCommand::Clock::time_point, WaitingCommandPtr> again;
    for (std::size_t n = 0; n < RecentCommands::UNLISTED_LIMIT + RecentCommands::LISTED_LIMIT;
         ++n) {
        const WaitingCommandPtr waiting = std::make_shared<WaitingCommand>();
        waiting->command = boost::make_shared<ExchangeCommand>();
        waiting->command->CopyFrom(*registration(n));
        waiting->sender = sender(n);
        waiting->remembered = n + 1;
        again.emplace(T0, waiting);
    }
    return heap_in_use() - before;
}

std::size_t waiting_commands()
{
    const std::size_t before = heap_in_use();
    WaitingCommands waiting;
    // A port each for the other ports' bound; on 20 listed items' ports, 200 that wait for a
    // lookup behind the sender's first and 4 that wait for a walk.
    for (std::size_t n = 0; n < WaitingCommands::UNLISTED_LIMIT; ++n)
        waiting.add(read_registration(n, false, static_cast<unsigned short>(1024 + n)));
    for (unsigned short port = 60000; port < 60020; ++port) {
        for (std::size_t n = 0; n < WaitingCommands::WALK_PER_PORT; ++n) {
            const WaitingCommandPtr walking = read_registration(n, true, port);
            waiting.add(walking);
            walking->needs_walk = true;
            walking->awaits_lookup = false;
        }
        for (std::size_t n = 0; n < WaitingCommands::LOOKUP_PER_PORT; ++n)
            waiting.add(read_registration(n, true, port));
    }
    return heap_in_use() - before;
}

// The lookups asked for, each port that commands wait from once: in the queue, and the time
// it was asked (the program rule's map).
std::size_t lookups_asked()
{
    const std::size_t before = heap_in_use();
    LookupQueue queue(0.25, std::chrono::milliseconds(50));
    std::map<unsigned short, WaitingCommand::Clock::time_point> requested;
    for (std::size_t n = 0; n < WaitingCommands::UNLISTED_LIMIT + 20; ++n) {
        queue.add(static_cast<unsigned short>(1024 + n), n >= WaitingCommands::UNLISTED_LIMIT);
        requested[static_cast<unsigned short>(1024 + n)] = T0;
    }
    return heap_in_use() - before;
}

std::size_t refusals()
{
    const std::size_t before = heap_in_use();
    SenderCheck check(std::chrono::seconds(1));
    SenderCheck::Verdict stranger;
    stranger.stranger = 65534;
    for (std::size_t n = 0; n < SenderCheck::REFUSAL_LIMIT; ++n)
        check.learn(static_cast<unsigned short>(1024 + n), stranger, T0);
    return heap_in_use() - before;
}

// The answers of registrations carried out while a write of the items file takes long, as
// ProgramCommands hands them to the group commit.
std::size_t answers_waiting()
{
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    boost::asio::io_service io_service;
    const std::size_t before = heap_in_use();
    const boost::shared_ptr<ItemsCommit> commit = boost::make_shared<ItemsCommit>(io_service, [&] {
        return [&] {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return open; });
            return std::string();
        };
    });
    const boost::shared_ptr<int> owner = boost::make_shared<int>(0);
    const boost::weak_ptr<int> weak = owner;
    for (std::size_t n = 0; commit->has_room(); ++n) {
        const udp::endpoint from = sender(n);
        const ExchangeCommandPtr command = registration(n);
        const RecentCommands::Ticket ticket = n + 1;
        commit->commit(true, [weak, from, command, ticket] {
            (void)weak.lock();
            (void)from;
            (void)command;
            (void)ticket;
        });
        io_service.restart();
        io_service.poll(); // the first write begins, and holds the disk
    }
    const std::size_t full = heap_in_use() - before;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    commit->flush();
    commit->stop();
    return full;
}

std::size_t pending_requests()
{
    const std::size_t before = heap_in_use();
    PendingExchangeTable table;
    for (std::uint32_t n = 1; n <= PendingExchangeTable::LIMIT; ++n) {
        boost::optional<PendingExchange> left;
        table.add(n,
                  PendingExchange{registration(n), sender(n), [](int, const ExchangeCommandPtr&) {},
                                  std::chrono::steady_clock::now(),
                                  n % 4 ? RequestOrigin::own : RequestOrigin::management},
                  left);
    }
    return heap_in_use() - before;
}

// The frames of the sends that wait for the socket: a copy each, with its command (the
// operation that the socket holds for each is not counted).
std::size_t sends_waiting()
{
    const std::size_t before = heap_in_use();
    std::vector<std::pair<ExchangeCommandPtr, boost::shared_ptr<std::vector<unsigned char>>>> sends;
    for (std::size_t n = 0; n < SimpleUdpExchangeProcesser::SEND_WAIT_LIMIT; ++n)
        sends.emplace_back(registration(n),
                           boost::make_shared<std::vector<unsigned char>>(DATA + 100, 0));
    return heap_in_use() - before;
}

std::size_t user_checks()
{
    const std::size_t before = heap_in_use();
    UserCheckLimit limit(std::chrono::minutes(1));
    for (std::size_t n = 0; n < UserCheckLimit::ADDRESS_LIMIT; ++n)
        limit.failed(sender(n).address());
    return heap_in_use() - before;
}

std::size_t connections_by_address()
{
    const std::size_t before = heap_in_use();
    HttpConnectionBoard board(std::chrono::minutes(1));
    for (std::size_t n = 0; n < 256; ++n)
        board.connection_opened(sender(n).address());
    return heap_in_use() - before;
}

} // namespace

int main()
{
    // Each is filled once before it is measured, so that what the first use sets up once
    // (the digest's functions, the parser's tables) is not counted.
    recent_commands();
    waiting_commands();
    const struct {
        const char* name;
        std::function<std::size_t()> cost;
    } rows[] = {
        {"recent commands", recent_commands},
        {"copies checked again", copies_checked_again},
        {"waiting commands", waiting_commands},
        {"lookups asked for", lookups_asked},
        {"refusals remembered", refusals},
        {"answers waiting for the items file", answers_waiting},
        {"requests waiting for replies", pending_requests},
        {"sends waiting for the socket", sends_waiting},
        {"failed user checks by address", user_checks},
        {"management connections by address", connections_by_address},
    };
    for (const auto& row : rows)
        std::printf("%s|%zu\n", row.name, row.cost());
    return 0;
}
