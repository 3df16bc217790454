/*
 * Gathers the settings, a fresh random key and the names of the compiled-in assets;
 * create_context() stops at the first error, so no key is drawn when the settings fail to load.
 */
#include "app/context.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "owned/owned.hpp"

namespace qelto_tools_lib::app {

namespace {

// Recurses with dir as the full resource path and rel as the same place below the root, empty or
// ending in "/": with rel "assets/", child "a.js" is stored as "assets/a.js".
void collect(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
  GError* raw_error = nullptr;
  const qelto::owned<gchar*, g_strfreev> children(
      g_resources_enumerate_children(dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw_error));
  const qelto::owned<GError, g_error_free> error(raw_error);
  if (!children) return;
  for (gchar** c = children.get(); *c != nullptr; ++c) {
    std::string name = *c;
    // GResource marks a subdirectory by a trailing slash.
    if (name.ends_with('/')) {
      name.pop_back();
      collect(dir + "/" + name, rel + name + "/", out);
    } else {
      out.insert(rel + name);
    }
  }
}

}  // namespace

std::set<std::string> list_assets() {
  std::set<std::string> out;
  collect(ASSET_PREFIX, "", out);
  return out;
}

std::expected<std::string, std::string> draw_bridge_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may fill less than asked or be interrupted by a signal, so the loop resumes at
    // got.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("unable to read the system's random source: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string key;
  // Zero-padded, so 0x0a gives "0a" and the key is 64 characters long.
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

std::expected<AppContext, std::string> create_context() {
  auto loaded = load_settings_from_environment();
  if (!loaded) return std::unexpected(loaded.error());

  auto key = draw_bridge_key();
  if (!key) return std::unexpected(key.error());
  return AppContext{std::move(*key), list_assets(), std::move(*loaded)};
}

}  // namespace qelto_tools_lib::app
