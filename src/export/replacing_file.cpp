#include "export/replacing_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "files/files.hpp"

namespace qelto_tools_lib::exports {

namespace {

std::string folder_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The process's umask, read without changing it (umask(2) can only be read by setting it, which
// would race with other threads creating files); 022 when /proc does not say.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    unsigned long mask = 0;
    if (std::sscanf(line.c_str() + 6, "%lo", &mask) == 1) return static_cast<mode_t>(mask & 0777);
  }
  return 022;
}

}  // namespace

std::expected<ReplacingFile, std::string> ReplacingFile::create(const std::string& path) {
  auto [temp, fd] = files::create_beside(path);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("无法在文件夹 {} 中创建文件: {}", folder_of(path), std::strerror(errno)));
  }
  return ReplacingFile(path, std::move(temp), fd);
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      placed_(other.placed_) {
  other.fd_ = -1;
  other.placed_ = true;
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(temp_.c_str());
}

std::string ReplacingFile::write_error(std::string_view reason) const {
  return fmt::format("写入 {} 时出错: {}", path_, reason);
}

std::expected<void, std::string> ReplacingFile::write(std::string_view bytes) {
  if (!files::write_all(fd_, bytes)) return std::unexpected(write_error(std::strerror(errno)));
  return {};
}

std::expected<void, std::string> ReplacingFile::put_in_place() {
  if (::fsync(fd_) != 0) return std::unexpected(write_error(std::strerror(errno)));
  // Owner-only while it was being written; from now on as any new file of the user.
  if (::fchmod(fd_, 0666 & ~current_umask()) != 0) {
    return std::unexpected(write_error(std::strerror(errno)));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(write_error(std::strerror(errno)));
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(fmt::format("无法保存为 {}: {}", path_, std::strerror(errno)));
  }
  placed_ = true;
  // The rename itself reaches the disk with the folder.
  files::sync_folder(folder_of(path_));
  return {};
}

}  // namespace qelto_tools_lib::exports
