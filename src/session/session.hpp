#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace qelto_tools_lib {

// One optional text behind its own lock, held only for the copy or the swap.
class SessionHolder {
 public:
  constexpr SessionHolder() = default;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Tests only: back to the fresh state.
  void clear_for_tests() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// Constant-initialised, so they exist before any thread can reach them.
constinit inline SessionHolder COOKIE_STORAGE;
constinit inline SessionHolder USERNAME_STORAGE;

inline std::optional<std::string> get_cookie() { return COOKIE_STORAGE.get(); }

// The session cookie for a command that talks to the service; an empty text counts as present.
inline std::expected<std::string, std::string> require_cookie() {
  auto cookie = COOKIE_STORAGE.get();
  if (!cookie) return std::unexpected(std::string("未找到登录Cookie"));
  return std::move(*cookie);
}

}  // namespace qelto_tools_lib
