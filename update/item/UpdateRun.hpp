#pragma once

#include "model/VelmoraUpdateInfo.hpp"
#include "package/UpdateFolders.hpp"
#include "util/FileDescriptor.hpp"

#include <boost/shared_ptr.hpp>

#include <string>

namespace orvantis {
namespace update {

// One update under way, from the node server's answer to the clean-up: carried by every
// step's completion, so that it lives as long as a step is pending.
struct UpdateRun {
    // The answer and the paths of the installation (the script context reads them).
    boost::shared_ptr<VelmoraUpdateInfo> info;
    // The program folder, held for the whole run.
    UpdateFolders::Claim folder;
    // The program folder (info->program_dir), open from the check at the run's start to the
    // clean-up: the download file, "temp" and the copy are made in it through this
    // descriptor, never through the name, which could lead elsewhere meanwhile.
    FileDescriptor program;
    // The unpack folder (info->temp_dir) and the download file (info->download_file),
    // open from their creation to the clean-up: the download, the unpacking and the copy
    // go through them, never through the names, which could be replaced meanwhile.
    FileDescriptor temp;
    FileDescriptor download;
    // The address being downloaded, and the redirections followed to it.
    std::string url;
    int redirects = 0;
    // The program was asked to stop (level bit 0x01), so it is started again at the end.
    bool program_stopped = false;
    // A step failed: the steps after it are skipped and the update ends in 141.
    bool failed = false;
};

typedef boost::shared_ptr<UpdateRun> UpdateRunPtr;

} // namespace update
} // namespace orvantis
