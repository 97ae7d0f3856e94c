/*
 * Turns status codes into their names and texts, and names back into codes. The shared row list is
 * expanded once into the table and once into a constant list of codes, from which an index by code
 * is built at compile time. Lookup by code goes through that index, while lookup by name scans the
 * table.
 */
#include "log/StatusCodes.hpp"

#include <array>
#include <cstring>

namespace orvantis {

const StatusCodeRow status_code_table[status_code_count] = {
#define ORV_STATUS_ROW(name, code, text) {code, #name, text},
    ORV_STATUS_CODE_ROWS(ORV_STATUS_ROW)
#undef ORV_STATUS_ROW
};

namespace {

constexpr int lowest_code = VMR_SV_DL_GUARDING;
constexpr int highest_code = VMR_ORV_UNKOWN_ERROR;
constexpr std::size_t unknown_row = status_code_count - 1;

constexpr int row_codes[] = {
#define ORV_STATUS_CODE(name, code, text) code,
    ORV_STATUS_CODE_ROWS(ORV_STATUS_CODE)
#undef ORV_STATUS_CODE
};

// Row index by (code - lowest_code); codes without a row lead to the last row.
constexpr std::array<unsigned char, highest_code - lowest_code + 1> build_index()
{
    std::array<unsigned char, highest_code - lowest_code + 1> index{};
    for (auto& slot : index)
        slot = static_cast<unsigned char>(unknown_row);
    // This runs at compile time for code_index, so a listed code outside lowest_code to
    // highest_code fails the build instead of writing past the array.
    for (std::size_t row = 0; row < status_code_count; ++row)
        index[static_cast<std::size_t>(row_codes[row] - lowest_code)] =
            static_cast<unsigned char>(row);
    return index;
}

static_assert(status_code_count <= 256, "the index holds rows in one byte");
constexpr std::array<unsigned char, highest_code - lowest_code + 1> code_index = build_index();

} // namespace

const StatusCodeRow& get_status_row(int code)
{
    // Tested before the subtraction, so that the index below is neither negative nor past the end.
    if (code < lowest_code || code > highest_code)
        return status_code_table[unknown_row];
    return status_code_table[code_index[static_cast<std::size_t>(code - lowest_code)]];
}

const char* get_status_message(int code) { return get_status_row(code).message; }

const char* get_status_name(int code) { return get_status_row(code).name; }

int get_status_code(const char* name)
{
    if (name)
        for (const StatusCodeRow& row : status_code_table)
            if (std::strcmp(row.name, name) == 0)
                return row.code;
    return VMR_ORV_UNKOWN_ERROR;
}

} // namespace orvantis
