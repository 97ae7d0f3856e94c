#pragma once

#include <string>

namespace orvantis {

// A row of the client-kind and operating-system tables.
struct NamedId {
    int id;
    const char* name;
};

// The client kinds, an item's "sid".
extern const NamedId client_kind_table[10];
// The operating systems, an item's "osid".
extern const NamedId os_name_table[6];

// The name of a client kind, or null when the kind is not in the table.
const char* client_kind_name(int id);
// The id of a client-kind name, compared ignoring case; 0 when none matches.
int client_kind_from_name(const std::string& name);
// The name of an operating-system id, or "Unknown" (logged).
std::string osid_to_osname(int id);
// The id of an operating-system name, compared ignoring case; 0 (logged) when none.
int velmroa_convert_to_osid(const std::string& name);

} // namespace orvantis
