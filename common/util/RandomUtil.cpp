#include "util/RandomUtil.hpp"

#include "util/TimeUtil.hpp"

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/random.h>

#include <cerrno>
#include <iterator>

namespace orvantis {

namespace {

boost::random::mt19937& generator()
{
    static boost::random::mt19937 instance(static_cast<std::uint32_t>(unix_time_seconds()));
    return instance;
}

} // namespace

int random_int(int n)
{
    if (n <= 0)
        return 0;
    boost::random::uniform_int_distribution<int> distribution(0, n - 1);
    return distribution(generator());
}

std::string random_text(int count)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";
    std::string text;
    for (int i = 0; i < count; ++i)
        text += alphabet[random_int(static_cast<int>(sizeof(alphabet) - 1))];
    return text;
}

bool random_set_member(const std::set<int>& members, int& member)
{
    if (members.empty())
        return false;
    member = *std::next(members.begin(), random_int(static_cast<int>(members.size())));
    return true;
}

bool kernel_random_uint32(std::uint32_t& value)
{
    // The kernel's generator needs no set-up in this process, unlike OpenSSL's, whose first
    // draw sets up a provider and a generator that stay resident. Four bytes come whole
    // once the pool is ready; EAGAIN before that, and a short read, fail the draw.
    unsigned char bytes[sizeof value];
    ssize_t got = 0;
    do
        got = getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes))
        return false;
    value = 0;
    for (unsigned char byte : bytes)
        value = (value << 8) | byte;
    return true;
}

std::string random_uuid_text()
{
    boost::uuids::random_generator make_uuid;
    return boost::uuids::to_string(make_uuid());
}

} // namespace orvantis
