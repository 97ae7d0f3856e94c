#pragma once

#include "log/StatusCodes.hpp"

#include <cstdint>

namespace orvantis {

// The kinds of terminal connection, by value.
enum ConnectType : int {
    TERMINAL_CONNECT_UNKOWN = 0,
    TERMINAL_CONNECT_TURN = 256,
    TERMINAL_CONNECT_P2P = 512,
    TERMINAL_CONNECT_DIRECT = 1024,
    TERMINAL_CONNECT_LOCAL = 2048
};

constexpr std::size_t connect_type_count = 5;
// {value, name, label} of each connection type; the first row answers unknown values.
extern const StatusCodeRow connect_type_table[connect_type_count];

// The name of the type, "TERMINAL_CONNECT_UNKOWN" for a value without a row.
const char* connect_type_name(int value);
// The label of the type, "未知" for a value without a row.
const char* connect_type_label(int value);

// Bit 6 (0x40) or bit 7 (0x80) is set.
bool has_flag_bit6_or_bit7(std::uint32_t flags);
// Bit 7 (0x80) is set.
bool has_flag_bit7(std::uint32_t flags);
// Bit 5 (0x20) is set.
bool has_flag_bit5(std::uint32_t flags);
// Bit 1 (0x02) is set.
bool has_flag_bit1(std::uint32_t flags);
// Bit 6 or bit 7 is set and bit 8 (0x100) is clear.
bool has_flag_bits6_7_without_bit8(std::uint32_t flags);
// In the low byte: field bits 1-2 is 1 or 2, field bits 4-5 is 1 or 2, field bits 6-7
// is not 3, and field bits 6-7 is 0 when field bits 4-5 is 2.
bool check_flag_fields(std::uint32_t flags);
// The word is 0.
bool is_zero_flag(std::int32_t flags);
// first is 1 and second is above 0xF0000000.
bool check_value_pair(const std::int32_t& first, const std::uint32_t& second);

} // namespace orvantis
