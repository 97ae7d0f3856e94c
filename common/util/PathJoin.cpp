/*
 * Looks only at the folder's last character and the name's first, so "a/" with "/b" gives "a//b":
 * doubled slashes are not folded.
 */
#include "util/PathJoin.hpp"

namespace orvantis {

std::string join_path(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    const bool slash_given = folder.back() == '/' || (!name.empty() && name.front() == '/');
    return slash_given ? folder + name : folder + "/" + name;
}

} // namespace orvantis
