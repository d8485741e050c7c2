// Folders: listing, creating the user's own, and the few questions the shell asks about a path.
// Any thread. Built on the standard library's file system, which speaks to both systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/error.h"

namespace tavoro::platform {

struct FolderEntry {
  std::filesystem::path path;
  bool is_folder = false;  // a folder, or a link to one
};

// The entries of a folder; an error (the system's reason) when it cannot be listed. Entries that vanish while the
// folder is read are left out.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// Creates the folder and its parents; the folder itself is made the owner's alone where the
// file system keeps such rights (on Windows it keeps the rights it inherits: inside the
// user's profile, the user's and the system's own). Errors carry the system's reason; the
// caller names the folder.
Status create_private_folder(const std::filesystem::path& folder);

bool path_exists(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);
// The size of a regular file (links followed); nothing for anything else.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// Lets the file's owner run it.
void make_owner_runnable(const std::filesystem::path& path);

}  // namespace tavoro::platform
