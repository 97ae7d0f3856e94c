#pragma once

#include "log/StatusCodeRows.hpp"

#include <cstddef>

namespace orvantis {

// The family's status codes: item and daemon states, success, and errors.
enum StatusCode : int {
#define ORV_STATUS_ENUMERATOR(name, code, text) name = code,
    ORV_STATUS_CODE_ROWS(ORV_STATUS_ENUMERATOR)
#undef ORV_STATUS_ENUMERATOR
};

// One row of a constant code table: a value, its symbolic name and its user text.
struct StatusCodeRow {
    int code;
    const char* name;
    const char* message;
};

// The number of rows of status_code_table.
constexpr std::size_t status_code_count = 0
#define ORV_STATUS_COUNT(name, code, text) +1
    ORV_STATUS_CODE_ROWS(ORV_STATUS_COUNT)
#undef ORV_STATUS_COUNT
    ;

// Every status code in ascending order; the last row (153) answers unknown codes.
extern const StatusCodeRow status_code_table[status_code_count];

// The row of a code, or the last row when the table has none; never allocates.
const StatusCodeRow& get_status_row(int code);
// The user text (UTF-8) of a code; never null.
const char* get_status_message(int code);
// The symbolic name of a code; never null.
const char* get_status_name(int code);
// The code of the first row named exactly name (case-sensitive), else 153.
int get_status_code(const char* name);

} // namespace orvantis
