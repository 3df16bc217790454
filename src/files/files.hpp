#pragma once

// Files the program keeps for the user: written whole, owner-only, crash-safe.

#include <expected>
#include <string>

namespace qelto_tools_lib::files {

// Writes `content` beside `path` and renames it over `path`, so a crash leaves either the old
// file or the new one; the new file and the rename are flushed to disk before it returns. The new
// file is owner-only from its creation; a missing folder is made, owner-only. A symbolic link at
// `path` stays and its target is replaced. Errors name the path and the system's reason.
std::expected<void, std::string> write_atomically(const std::string& path,
                                                  const std::string& content);

}  // namespace qelto_tools_lib::files
