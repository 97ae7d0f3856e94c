#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The arguments are texts, not boost::filesystem::path, so that calls never clash
// with boost::filesystem::copy_directory through argument-dependent lookup.
namespace orvantis {

// Tells whether a file name is one looked for.
typedef std::function<bool(const std::string& name)> FileNameTest;

// The deepest folder, counted from the folder they are given, that the walks of
// remove_files_in_tree, holds_only_folders and copy_directory enter; each holds one or two
// descriptors per folder it is in.
constexpr int FOLDER_DEPTH_LIMIT = 64;

// Puts content into the file at path through a temporary file in the same folder that
// is synced and renamed over it (the folder synced after), so that the old content stays
// whole until the new one is complete. A link at path is followed (its target is
// replaced); the permission bits of an existing file are kept. On failure returns false
// with the reason in error.
bool replace_file_content(const std::string& path, const std::string& content, std::string& error);
// Writes all size bytes of data to the descriptor, repeating short and interrupted
// writes; false on an error.
bool write_all(int descriptor, const char* data, std::size_t size);
// Removes the temporary files that saves of path ended half-way (a killed process) left
// beside it; each removal is logged.
void remove_stale_temporaries(const std::string& path);
// Removes the regular files directly in folder whose names match (links and folders are
// left alone, never followed); each removal is logged at WARNING as message and the path.
void remove_matching_files(const std::string& folder, const FileNameTest& matches,
                           const std::string& message);
// Removes a file, a symbolic link or an empty folder; true when no error occurred,
// a path that did not exist included.
bool remove_file(const std::string& path);
// Removes the files of the folder and of all its sub-folders, keeping the folders.
// A symbolic link is removed as a link and never followed, the folder itself included
// (a link given as folder is refused). Every step is relative to an open folder, so a
// link planted meanwhile is never followed. False when any removal or listing failed, or
// a folder lies deeper than FOLDER_DEPTH_LIMIT (each is logged with its path); the walk
// goes on after a failure.
bool remove_files_in_tree(const std::string& folder);
// remove_files_in_tree of the open folder shown as path.
bool remove_files_in_tree(int folder, const std::string& path);
// Whether nothing but folders lies below folder (never through a link, at most
// FOLDER_DEPTH_LIMIT deep). When something else does, or a folder cannot be looked into,
// false with its path (and why it could not be looked into) in left.
bool holds_only_folders(const std::string& folder, std::string& left);
// Copies a folder tree over another, replacing entries of the same name. Symbolic links
// inside the source are copied as links, never followed. A link at the destination where
// the source has a folder is gone through and stays a link, but only when the folder it
// leads to and every folder on the way pass is_trusted_folder; otherwise the copy fails
// there (logged with the link) and writes nothing through it. Any other link in the way
// at the destination is replaced, never written through. Every step is relative to an
// open folder, so a link planted meanwhile is not followed either (the two folders named
// are taken as they are). A source folder deeper than FOLDER_DEPTH_LIMIT fails the copy.
// A file is replaced by a new one, never written into: it is written under a temporary
// name beside it and renamed over it once whole, so a copy that is killed leaves the old
// or the new file, never a cut one; temporaries that such a copy left in a folder are
// removed when the next copy enters it. False on the first failure (logged).
bool copy_directory(const std::string& source, const std::string& destination);
// copy_directory into the open destination folder shown as destination_path, which is
// neither created nor looked up by its name: a name swapped meanwhile leads nowhere.
bool copy_directory_into(const std::string& source, int destination,
                         const std::string& destination_path);
// Whether name is that of a temporary file of copy_directory.
bool is_copy_temporary(const std::string& name);
// Appends the paths of the regular files directly in folder whose path ends with
// suffix (every regular file when suffix is empty); sub-folders are not entered.
void list_files_with_suffix(const std::string& folder, std::vector<std::string>& files,
                            const std::string& suffix = std::string());
// Creates (with its parents) the folder name in the system's temporary directory and
// stores its path; false when that directory is unknown or the folder cannot be made.
bool make_temp_folder(const std::string& name, std::string& path);
// A temporary folder for this program whose "LOCK" file, if any, it can open for
// writing; otherwise tries "<name>_1", then counts up the number after the last "_".
// Throws boost::bad_lexical_cast when the text after the last "_" is not a number.
bool get_temp_folder(const std::string& name, std::string& path);

} // namespace orvantis
