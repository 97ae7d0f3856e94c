#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

// A new file written under a temporary name in its target's directory; only commit puts
// it in the target's place, so a file that is never committed replaces nothing and is
// removed again.
class PartialFile {
public:
    PartialFile() = default;
    // Removes the temporary file unless it was committed.
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Creates the temporary file for target in the open directory, which must stay open
    // until the file is committed or destroyed; false when it cannot be created.
    bool create(int directory, const std::string& target);
    // Appends bytes; false on a write error.
    bool write(const char* data, std::size_t size);
    // Gives the file the permission bits and renames it over the target.
    bool commit(mode_t mode);

private:
    // Closes the file and removes the temporary name.
    void discard();

    int directory_ = -1;
    int descriptor_ = -1;
    std::string temporary_;
    std::string target_;
};
