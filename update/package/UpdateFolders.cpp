/*
 * Keeps the set of folders being updated and lends each one out as a shared pointer whose deleter
 * takes the folder out of the set again. A claim therefore ends by itself when its last copy goes,
 * without a call to release it.
 */
#include "package/UpdateFolders.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace orvantis {
namespace update {

namespace {

std::string canonical_folder(const std::string& folder)
{
    boost::system::error_code error;
    const boost::filesystem::path path = boost::filesystem::weakly_canonical(folder, error);
    // Fallback by text alone: "/a/./b" becomes "/a/b", but links stay unresolved.
    if (error)
        return boost::filesystem::path(folder).lexically_normal().string();
    return path.string();
}

} // namespace

UpdateFolders::UpdateFolders() : held_(boost::make_shared<std::set<std::string>>()) {}

UpdateFolders::Claim UpdateFolders::claim(const std::string& folder)
{
    const std::string key = canonical_folder(folder);
    // insert tests and takes in one step: second is false when the key was already there.
    if (!held_->insert(key).second)
        return Claim();
    // The claim may outlive this object (an update still running at the daemon's end).
    const boost::weak_ptr<std::set<std::string>> held = held_;
    return Claim(new std::string(key), [held](const std::string* claimed) {
        if (const boost::shared_ptr<std::set<std::string>> folders = held.lock())
            folders->erase(*claimed);
        delete claimed;
    });
}

} // namespace update
} // namespace orvantis
