#pragma once

// What every command works with, in one place: the settings in force, who is signed in, the
// state of the feedback and close runs, where events go, and how runs use the network. The
// program builds one at start-up and hands it to the command table; tests and benchmarks build
// their own.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/events.hpp"
#include "commands/batch_control.hpp"
#include "qelto_service/qelto_service.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"

namespace qelto_tools_lib::commands {

// How a batch run waits before an item.
using BatchPause = void (*)(std::chrono::milliseconds d, const BatchCancel& cancel);

struct RunPolicy {
  // Whether the requests of a batch run share their connections. Off, every request opens its
  // own (the latency benchmark compares the two).
  bool share_connections = true;
  // How a batch run waits before an item; null: `cancel.wait(d)`, cut short by a cancel. A test
  // puts its own here to see where the pauses fall.
  BatchPause pause = nullptr;
};

// What the settings view saved since start-up, which the next start will read; nothing before
// the first save. Saves are one at a time: each builds on what the one before wrote.
struct SavedSettings {
  std::mutex mutex;
  std::optional<Settings> settings;  // guarded by mutex
  std::mutex one_at_a_time;
};

// What the desktop side of the program does for the commands. Set once before the first command
// runs and read only afterwards; each one may be empty (tests and benchmarks leave them so).
struct DesktopHooks {
  // A feedback or close run has ended, with its summary or its failure text. Called on the
  // run's own thread.
  std::function<void(const std::string& text)> batch_ended;
  // Just before the program starts itself anew: lets go of what the new process must take over
  // (the application's name on the session bus) and keeps what the next start reads.
  std::function<void()> before_restart;
  // The restart could not be made: takes back what before_restart let go of.
  std::function<void()> restart_failed;
  // Asks the user where to save a file, offering `suggested_name` (whose extension says the
  // kind of file); the path chosen, or std::nullopt when the user cancelled. Called on a
  // command's thread, which it holds until the user has answered.
  std::function<std::optional<std::string>(const std::string& suggested_name)> choose_save_path;
};

struct CommandContext {
  explicit CommandContext(Settings in_force) : settings(std::move(in_force)) {}
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  // In force from start-up on; a save takes effect at the next start.
  Settings settings;
  Session session;
  BatchControl batches;
  bridge::EventChannel events;
  RunPolicy runs;
  SavedSettings saved;
  DesktopHooks desktop;

  // Where the service is and how to reach it.
  qelto_service::ServiceConfig service() const {
    return {settings.service_host, settings.http_options()};
  }
};

}  // namespace qelto_tools_lib::commands
