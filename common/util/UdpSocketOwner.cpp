#include "util/UdpSocketOwner.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvantis {

namespace {

typedef std::vector<unsigned char> AddressBytes;

// The fields of a table row before its uid column.
const int FIELDS_BEFORE_UID = 7;

// Reads hexadecimal digits only (no sign, blank or prefix); false for anything else.
bool read_hex(const std::string& text, std::uint32_t& value)
{
    if (text.empty() || text.size() > 8)
        return false;
    value = 0;
    for (const char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else
            return false;
        value = value << 4 | digit;
    }
    return true;
}

// The bytes of a local address as the tables write it: 32-bit words in hexadecimal, each
// the word as it lies in memory, read as a number of this machine's byte order.
bool read_table_address(const std::string& hex, AddressBytes& bytes)
{
    if (hex.empty() || hex.size() % 8 != 0)
        return false;
    bytes.clear();
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        std::uint32_t word;
        if (!read_hex(hex.substr(at, 8), word))
            return false;
        unsigned char piece[4];
        std::memcpy(piece, &word, sizeof piece);
        bytes.insert(bytes.end(), piece, piece + sizeof piece);
    }
    return true;
}

bool read_uid(const std::string& text, uid_t& uid)
{
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    uid = static_cast<uid_t>(value);
    return value == uid;
}

// Local address bytes of a row, its local port and its owner; false for a row that is
// not one of a socket (the heading) or is malformed.
bool read_row(const std::string& line, AddressBytes& address, unsigned short& port, uid_t& uid)
{
    std::istringstream fields(line);
    std::string field;
    std::string local;
    for (int n = 0; n <= FIELDS_BEFORE_UID; ++n) {
        if (!(fields >> field))
            return false;
        if (n == 1)
            local = field;
    }
    const std::string::size_type colon = local.find(':');
    std::uint32_t number;
    if (colon == std::string::npos || !read_table_address(local.substr(0, colon), address) ||
        local.size() - colon - 1 != 4 || !read_hex(local.substr(colon + 1), number))
        return false;
    port = static_cast<unsigned short>(number);
    return read_uid(field, uid);
}

// The address bytes of an IPv6 socket that sends from address.
AddressBytes v4_mapped(const boost::asio::ip::address_v4& address)
{
    AddressBytes bytes(10, 0);
    bytes.push_back(0xff);
    bytes.push_back(0xff);
    const boost::asio::ip::address_v4::bytes_type own = address.to_bytes();
    bytes.insert(bytes.end(), own.begin(), own.end());
    return bytes;
}

} // namespace

const char* const UdpSocketOwner::TABLE_V4 = "/proc/net/udp";
const char* const UdpSocketOwner::TABLE_V6 = "/proc/net/udp6";

UdpSocketOwner::UdpSocketOwner(const std::string& table_v4, const std::string& table_v6)
    : table_v4_(table_v4), table_v6_(table_v6)
{
}

std::vector<uid_t> UdpSocketOwner::owners(const boost::asio::ip::address_v4& address,
                                          unsigned short port) const
{
    std::vector<uid_t> found;
    add_owners(table_v4_, false, address, port, found);
    add_owners(table_v6_, true, address, port, found);
    return found;
}

void UdpSocketOwner::add_owners(const std::string& table, bool v6,
                                const boost::asio::ip::address_v4& address, unsigned short port,
                                std::vector<uid_t>& owners) const
{
    const boost::asio::ip::address_v4::bytes_type own = address.to_bytes();
    const AddressBytes sender = v6 ? v4_mapped(address) : AddressBytes(own.begin(), own.end());
    const AddressBytes any(sender.size(), 0);
    std::ifstream rows(table);
    std::string line;
    while (std::getline(rows, line)) {
        AddressBytes local;
        unsigned short local_port;
        uid_t uid;
        if (read_row(line, local, local_port, uid) && local_port == port &&
            (local == sender || local == any))
            owners.push_back(uid);
    }
}

} // namespace orvantis
