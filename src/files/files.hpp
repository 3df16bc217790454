#pragma once

// Files the program keeps for the user: written whole, owner-only, crash-safe.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qelto_tools_lib::files {

// Writes `content` beside `path` and renames it over `path`, so a crash leaves either the old
// file or the new one; the new file and the rename are flushed to disk before it returns. The new
// file is owner-only from its creation; a missing folder is made, owner-only. A symbolic link at
// `path` stays and its target is replaced. Errors name the path and the system's reason.
std::expected<void, std::string> write_atomically(const std::string& path,
                                                  const std::string& content);

// The steps of such a write, for files written piece by piece or by a library.

// A new file beside `target` (".NAME.XXXXXX" in its folder), owner-only (mode 0600), open for
// writing. `fd` is -1 when it could not be made; errno then says why.
struct Temporary {
  std::string path;
  int fd = -1;
};
Temporary create_beside(const std::filesystem::path& target);
// All of `bytes` to `fd` (again after EINTR); false with errno set.
bool write_all(int fd, std::string_view bytes);
// Flushes the folder `dir`, so that a rename in it reaches the disk.
void sync_folder(const std::filesystem::path& dir);

}  // namespace qelto_tools_lib::files
