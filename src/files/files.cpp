#include "files/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace qelto_tools_lib::files {

namespace {

std::string system_error(std::string_view what, const std::string& path) {
  return fmt::format("{}: {}: {}", path, what, std::strerror(errno));
}

}  // namespace

std::expected<void, std::string> write_atomically(const std::string& path,
                                                  const std::string& content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {
    if (auto real = fs::weakly_canonical(target, ec); !ec) target = real;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          fmt::format("{}: cannot create the folder: {}", dir.string(), ec.message()));
    ::chmod(dir.c_str(), 0700);
  }

  auto [temp, fd] = create_beside(target);
  if (fd < 0) return std::unexpected(system_error("cannot create a temporary file", temp));
  auto fail = [&](std::string_view what) {
    std::string error = system_error(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (!write_all(fd, content)) return fail("cannot write");
  if (::fchmod(fd, 0600) != 0) return fail("cannot restrict the file to its owner");
  if (::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    std::string error = system_error("cannot write", temp);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = system_error("cannot replace the file", target.string());
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  }
  // The rename itself reaches the disk with the folder.
  sync_folder(dir);
  return {};
}

Temporary create_beside(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Built with fmt: GCC 12 at -O2 wrongly warns (-Wrestrict) about "." + std::string&&.
  Temporary t;
  t.path = (dir / fmt::format(".{}.XXXXXX", target.filename().string())).string();
  t.fd = ::mkostemp(t.path.data(), O_CLOEXEC);  // mode 0600
  return t;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const std::filesystem::path& dir) {
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

}  // namespace qelto_tools_lib::files
