#include "export/replacing_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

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
  const std::string dir = folder_of(path);
  // Built with fmt: GCC 12 at -O2 wrongly warns (-Wrestrict) about "." + std::string&&.
  std::string temp = (std::filesystem::path(dir) /
                      fmt::format(".{}.XXXXXX", std::filesystem::path(path).filename().string()))
                         .string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    return std::unexpected(
        fmt::format("无法在文件夹 {} 中创建文件: {}", dir, std::strerror(errno)));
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
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(write_error(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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
  if (const int d = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace qelto_tools_lib::exports
