/*
 * Looks up the names and labels of connection types in one fixed table and tests single bits and
 * small fields of flag words. The lookups share a linear search; the flag tests depend on their
 * arguments alone and keep no state.
 */
#include "log/ConnectTypes.hpp"

namespace orvantis {

const StatusCodeRow connect_type_table[connect_type_count] = {
    {TERMINAL_CONNECT_UNKOWN, "TERMINAL_CONNECT_UNKOWN", "未知"},
    {TERMINAL_CONNECT_TURN, "TERMINAL_CONNECT_TURN", "中继"},
    {TERMINAL_CONNECT_P2P, "TERMINAL_CONNECT_P2P", "点对点"},
    {TERMINAL_CONNECT_DIRECT, "TERMINAL_CONNECT_DIRECT", "直连"},
    {TERMINAL_CONNECT_LOCAL, "TERMINAL_CONNECT_LOCAL", "局域网"},
};

namespace {

const StatusCodeRow& connect_type_row(int value)
{
    for (const StatusCodeRow& row : connect_type_table)
        if (row.code == value)
            return row;
    // Row 0 doubles as the answer for unknown values, so the unknown type must stay first in the
    // table.
    return connect_type_table[0];
}

unsigned field(std::uint32_t flags, unsigned low_bit) { return (flags >> low_bit) & 0x3u; }

} // namespace

const char* connect_type_name(int value) { return connect_type_row(value).name; }

const char* connect_type_label(int value) { return connect_type_row(value).message; }

bool has_flag_bit6_or_bit7(std::uint32_t flags) { return (flags & 0xC0u) != 0; }

bool has_flag_bit7(std::uint32_t flags) { return (flags & 0x80u) != 0; }

bool has_flag_bit5(std::uint32_t flags) { return (flags & 0x20u) != 0; }

bool has_flag_bit1(std::uint32_t flags) { return (flags & 0x02u) != 0; }

bool has_flag_bits6_7_without_bit8(std::uint32_t flags)
{
    return has_flag_bit6_or_bit7(flags) && (flags & 0x100u) == 0;
}

// Bits 0 and 3 and those above 7 are ignored. 0x52 passes with low 1, middle 1 and high 1; 0x62
// fails, since its middle 2 allows only high 0.
bool check_flag_fields(std::uint32_t flags)
{
    const unsigned low = field(flags, 1);
    const unsigned middle = field(flags, 4);
    const unsigned high = field(flags, 6);
    if (low != 1 && low != 2)
        return false;
    if (middle != 1 && middle != 2)
        return false;
    if (high == 3)
        return false;
    return middle != 2 || high == 0;
}

bool is_zero_flag(std::int32_t flags) { return flags == 0; }

bool check_value_pair(const std::int32_t& first, const std::uint32_t& second)
{
    return first == 1 && second > 0xF0000000u;
}

} // namespace orvantis
