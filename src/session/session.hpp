#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace qelto_tools_lib {

// One optional text behind its own lock, held only for the copy or the swap.
class SessionHolder {
 public:
  SessionHolder() = default;

  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void replace(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// Who is signed in: the service's session cookie (set by a login answer, even a refused one) and
// the name of the user whose table the commands work on (set by a successful login).
struct Session {
  SessionHolder cookie;
  SessionHolder user;

  // The session cookie for a command that talks to the service; an empty text counts as present.
  std::expected<std::string, std::string> require_cookie() const {
    auto value = cookie.get();
    if (!value) return std::unexpected(std::string("未找到登录Cookie"));
    return std::move(*value);
  }
  // The signed-in user: "用户未登录" when nobody has signed in.
  std::expected<std::string, std::string> require_user() const {
    auto value = user.get();
    if (!value) return std::unexpected(std::string("用户未登录"));
    return std::move(*value);
  }
};

}  // namespace qelto_tools_lib
