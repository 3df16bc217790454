#pragma once

// The desktop keyring through the Secret Service API (libsecret): one item per secret setting,
// labelled "qelto_tools {key}", with the attributes application = "qelto_tools", key = the
// setting's name and saved_for = the address the secret was saved for (secret_binding.hpp). Nothing
// here writes a secret to any output, and no error text carries one.

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace qelto_tools_lib::keyring {

inline constexpr std::string_view APPLICATION = "qelto_tools";

struct Error {
  enum class Kind {
    // No Secret Service could be reached: no session bus, or nothing owns (or can be started as)
    // org.freedesktop.secrets on it.
    Unavailable,
    // The Secret Service was reached and failed the call (refused it, or did not answer in time).
    Failed,
  };
  Kind kind;
  std::string message;
};

struct Found {
  std::map<std::string, std::string> secrets;    // by setting key
  std::map<std::string, std::string> saved_for;  // by setting key, for items that name one
  std::vector<std::string> locked;               // keys whose item sits in a locked keyring
};

// Reads the items of the keys asked for, without unlocking anything (an unlock could open a
// password prompt). Gives up after `deadline`.
std::expected<Found, Error> read(const std::vector<std::string_view>& keys,
                                 std::chrono::milliseconds deadline);

// Creates or replaces the item of `key` in the default collection (bound to `saved_for`), and
// removes it. These may
// make the desktop ask the user to unlock the keyring, so they get a long deadline.
std::expected<void, Error> store(std::string_view key, const std::string& secret,
                                 const std::string& saved_for, std::chrono::milliseconds deadline);
std::expected<void, Error> clear(std::string_view key, std::chrono::milliseconds deadline);

// The start-up reader (a SecretReader): what read() finds. A locked item, or a keyring that
// fails, is one line on standard error, and the secret is left unset; no Secret Service at all
// is silent.
StoredSecrets read_at_startup(const std::vector<std::string_view>& keys);

}  // namespace qelto_tools_lib::keyring
