/*
 * Holds the fixed tables of client kinds and operating systems and looks them up both ways. Two
 * templates do the scanning, by id and by name, and the public functions add what an unknown entry
 * gives: null, 0 or "Unknown", with a log line for operating systems only.
 */
#include "model/ClientKinds.hpp"

#include "log/Logger.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace orvantis {

const NamedId client_kind_table[10] = {
    {1, "CLIENT"},      {2, "TERMINAL"},   {3, "TERMINALDLL"}, {4, "CLIENTWEB"}, {5, "TERMINALWEB"},
    {6, "NODESERVER"},  {7, "SERVER"},     {8, "WEBSERVER"},   {9, "MSERVER"},   {10, "UPDATE"},
};

const NamedId os_name_table[6] = {
    {1, "WINDOWS"}, {2, "WINDOWS64"},      {3, "LINUX"},
    {4, "LINUX64"}, {5, "OPENWRT_MT7620"}, {6, "OPENWRT_MT7621"},
};

namespace {

template <std::size_t N> const NamedId* find_by_id(const NamedId (&table)[N], int id)
{
    for (const NamedId& row : table)
        if (row.id == id)
            return &row;
    return nullptr;
}

// Compares whole names, so "linux" gives 3 and not the 4 of "LINUX64". No row has the id 0, which
// leaves it free to mean no match.
template <std::size_t N> int find_by_name(const NamedId (&table)[N], const std::string& name)
{
    for (const NamedId& row : table)
        if (boost::algorithm::iequals(name, row.name))
            return row.id;
    return 0;
}

} // namespace

const char* client_kind_name(int id)
{
    const NamedId* row = find_by_id(client_kind_table, id);
    return row ? row->name : nullptr;
}

int client_kind_from_name(const std::string& name) { return find_by_name(client_kind_table, name); }

std::string osid_to_osname(int id)
{
    const NamedId* row = find_by_id(os_name_table, id);
    if (row)
        return row->name;
    log_error("Unknown osid to convert to osname:", id);
    return "Unknown";
}

int velmroa_convert_to_osid(const std::string& name)
{
    const int id = find_by_name(os_name_table, name);
    if (id == 0)
        log_warning("velmroa_convert_to_osid failed for os name:", name);
    return id;
}

} // namespace orvantis
