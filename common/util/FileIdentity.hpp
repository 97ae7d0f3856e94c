#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace orvantis {

// Which file an entry or a descriptor leads to: its device and inode.
struct FileIdentity {
    dev_t device;
    ino_t inode;

    static FileIdentity of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

} // namespace orvantis
