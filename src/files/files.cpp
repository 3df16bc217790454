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

  // Built with fmt: GCC 12 at -O2 wrongly warns (-Wrestrict) about "." + std::string&&.
  std::string temp = (dir / fmt::format(".{}.XXXXXX", target.filename().string())).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(system_error("cannot create a temporary file", temp));
  auto fail = [&](std::string_view what) {
    std::string error = system_error(what, temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    done += static_cast<size_t>(n);
  }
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
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

}  // namespace qelto_tools_lib::files
