#pragma once

#include <cstddef>
#include <string>
#include <vector>

// An open directory, and the directories below it reached by descriptor, one name at a
// time, so that no symbolic link below it is ever followed: each step enters a real
// directory or creates a missing one, and fails on a link or anything else.
class SafeDirectory {
public:
    // Opens path, which must name a directory (a link at path itself is followed).
    explicit SafeDirectory(const std::string& path);
    ~SafeDirectory();
    SafeDirectory(SafeDirectory&& other) noexcept;
    SafeDirectory& operator=(SafeDirectory&& other) = delete;
    SafeDirectory(const SafeDirectory&) = delete;
    SafeDirectory& operator=(const SafeDirectory&) = delete;

    bool is_open() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    // The directory that the first count names lead to, each created when missing; not
    // open when one of them is a link or no directory, or cannot be created.
    SafeDirectory descend(const std::vector<std::string>& names, std::size_t count) const;
    // True when name, in this directory, is a regular file or nothing (a link is not).
    bool may_hold_file(const std::string& name) const;

private:
    explicit SafeDirectory(int descriptor) : descriptor_(descriptor) {}

    int descriptor_;
};
