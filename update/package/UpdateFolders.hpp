#pragma once

#include <boost/shared_ptr.hpp>

#include <set>
#include <string>

namespace orvantis {
namespace update {

// The program folders that have an update under way: an update claims its folder for its
// whole run, so that two items in one folder never update at the same time.
class UpdateFolders {
public:
    // Held by the update, pointing to the folder's canonical path; the folder is free
    // again when its last copy goes.
    typedef boost::shared_ptr<const std::string> Claim;

    UpdateFolders();
    // The claim of folder, or an empty one when another update holds it. Folders are
    // compared by their canonical path, so a second name of a folder is the same folder.
    Claim claim(const std::string& folder);
    // How many folders are claimed.
    std::size_t size() const { return held_->size(); }

private:
    boost::shared_ptr<std::set<std::string>> held_;
};

} // namespace update
} // namespace orvantis
