#pragma once

// Private to the exports: a new file beside the chosen name that takes its place only once it
// is complete.

#include <expected>
#include <string>
#include <string_view>

namespace qelto_tools_lib::exports {

class ReplacingFile {
 public:
  // An empty owner-only file in the folder of `path`, under a name of its own.
  static std::expected<ReplacingFile, std::string> create(const std::string& path);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // Removes the new file unless it has taken the chosen name.
  ~ReplacingFile();

  // Where the new file is until it is put in place (a library may write it by its name).
  const std::string& temporary_path() const { return temp_; }

  std::expected<void, std::string> write(std::string_view bytes);
  // Flushes the file to disk, gives it the mode a new file of the user gets, renames it over the
  // chosen name and flushes the folder.
  std::expected<void, std::string> put_in_place();

  // "写入 {path} 时出错: {reason}", for the writers' own failures.
  std::string write_error(std::string_view reason) const;

 private:
  ReplacingFile(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool placed_ = false;
};

}  // namespace qelto_tools_lib::exports
