#pragma once

#include <expected>
#include <set>
#include <string>

#include "settings/settings.hpp"

namespace qelto_tools_lib::app {

// GResource path under which the page's build output is compiled into the executable.
inline constexpr const char* ASSET_PREFIX = "/com/qelto-tools/app/ui";

// What start-up prepares before the window opens.
struct AppContext {
  std::string bridge_key;        // proves that a page call comes from the shell's own script
  std::set<std::string> assets;  // asset keys, e.g. "index.html", "assets/index-1a2b.js"
  Settings settings;             // in force for the whole run
};

// Loads the settings, draws the bridge key and lists the compiled-in assets. The error is the
// settings' own message (or the random source's).
std::expected<AppContext, std::string> create_context();

// The compiled-in assets below ASSET_PREFIX, as keys relative to it.
std::set<std::string> list_assets();

// 32 bytes from the system's random source, hex-encoded.
std::expected<std::string, std::string> draw_bridge_key();

}  // namespace qelto_tools_lib::app
