#include "util/NameResolver.hpp"

#include "log/Logger.hpp"
#include "util/LookupFence.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

namespace orvantis {

namespace {

using boost::asio::ip::udp;

class ResultGate;

// What the resolving threads share with the I/O service: while io is set they may post
// to it, under the mutex; the gate clears it when the I/O service is destroyed.
struct ResultDoor {
    std::mutex mutex;
    boost::asio::io_context* io = nullptr;
    ResultGate* gate = nullptr;
};

// A service of the I/O service that keeps the handlers of the names being resolved on
// the I/O service's side (so that none is ever destroyed on a resolving thread), and
// closes the door when the I/O service goes.
class ResultGate : public boost::asio::io_context::service {
public:
    static boost::asio::io_context::id id;

    explicit ResultGate(boost::asio::io_context& io)
        : boost::asio::io_context::service(io), io_(io), door_(std::make_shared<ResultDoor>())
    {
        door_->io = &io;
        door_->gate = this;
    }

    const std::shared_ptr<ResultDoor>& door() const { return door_; }

    // Keeps handler until its results come, the I/O service counting it as work meanwhile;
    // the number that names it.
    std::uint64_t keep(const NameResolver::Handler& handler)
    {
        handlers_.emplace(++last_number_, Waiting{handler, boost::asio::make_work_guard(io_)});
        return last_number_;
    }

    // Runs, and forgets, the handler kept under number.
    void deliver(std::uint64_t number, const NameResolver::Results& results)
    {
        const auto found = handlers_.find(number);
        if (found == handlers_.end())
            return;
        const NameResolver::Handler handler = found->second.handler;
        handlers_.erase(found);
        handler(results);
    }

private:
    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(door_->mutex);
            door_->io = nullptr;
        }
        handlers_.clear();
    }

    // A handler waiting for its results.
    struct Waiting {
        NameResolver::Handler handler;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    };

    boost::asio::io_context& io_;
    std::shared_ptr<ResultDoor> door_;
    std::map<std::uint64_t, Waiting> handlers_;
    std::uint64_t last_number_ = 0;
};

boost::asio::io_context::id ResultGate::id;

const std::size_t NO_INDEX = static_cast<std::size_t>(-1);

// The results of one resolve call while its threads run.
struct Batch {
    std::mutex mutex;
    NameResolver::Results results;
    std::size_t waiting = 0;
    std::uint64_t number = 0;
    std::shared_ptr<ResultDoor> door;
};

// Hands the results to the I/O service once the last of them is in.
void finish_one(const std::shared_ptr<Batch>& batch, std::size_t index,
                const NameResolver::Result& result)
{
    NameResolver::Results results;
    {
        std::lock_guard<std::mutex> lock(batch->mutex);
        if (index != NO_INDEX)
            batch->results[index] = result;
        if (--batch->waiting > 0)
            return;
        results = batch->results;
    }
    std::lock_guard<std::mutex> lock(batch->door->mutex);
    if (!batch->door->io)
        return;
    ResultGate* const gate = batch->door->gate;
    const std::uint64_t number = batch->number;
    batch->door->io->post([gate, number, results] { gate->deliver(number, results); });
}

// Looks query up on a thread of its own; false when no thread could be made.
bool look_up_apart(const std::shared_ptr<Batch>& batch, std::size_t index,
                   const NameResolver::Query& query, const NameResolver::Lookup& lookup)
{
    try {
        std::thread([batch, index, query, lookup, pass = LookupFence::enter()] {
            NameResolver::Result result;
            try {
                result = lookup(query);
            } catch (const std::exception&) {
            }
            finish_one(batch, index, result);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

NameResolver::Result NameResolver::numeric(const Query& query)
{
    boost::system::error_code error;
    const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(query.host, error);
    if (error)
        return Result();
    try {
        return udp::endpoint(address, boost::lexical_cast<unsigned short>(query.port));
    } catch (const boost::bad_lexical_cast&) {
        return Result();
    }
}

NameResolver::Result NameResolver::system_lookup(const Query& query)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (::getaddrinfo(query.host.c_str(), query.port.c_str(), &hints, &found) != 0 || !found)
        return Result();
    udp::endpoint endpoint;
    endpoint.resize(found->ai_addrlen);
    std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return endpoint;
}

void NameResolver::resolve(boost::asio::io_service& io_service, const std::vector<Query>& queries,
                           const Handler& handler, const Lookup& lookup)
{
    ResultGate& gate = boost::asio::use_service<ResultGate>(io_service);
    const std::shared_ptr<Batch> batch = std::make_shared<Batch>();
    batch->results.resize(queries.size());
    batch->door = gate.door();
    batch->number = gate.keep(handler);
    std::vector<std::size_t> names; // the queries that need a lookup
    for (std::size_t index = 0; index < queries.size(); ++index) {
        batch->results[index] = numeric(queries[index]);
        if (batch->results[index])
            continue;
        if (names.size() == NAME_LIMIT)
            log_error("Too many names to resolve, skipped:", queries[index].host);
        else
            names.push_back(index);
    }
    // One count for this call itself, so that nothing is delivered before every thread runs.
    batch->waiting = names.size() + 1;
    for (std::size_t index : names)
        if (!look_up_apart(batch, index, queries[index], lookup))
            finish_one(batch, index, Result());
    finish_one(batch, NO_INDEX, Result());
}

} // namespace orvantis
