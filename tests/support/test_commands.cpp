/*
 * Builds the command table for the tests and wraps the save-dialog hook so that a prepared answer
 * goes before the real dialog. The two parts meet in one process-wide slot: a command fills it
 * under its mutex, and the next hook call empties it, so one answer serves one dialog.
 */
#include "support/test_commands.hpp"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qelto_test {

using qelto_tools_lib::ArgKind;
using qelto_tools_lib::Args;
using qelto_tools_lib::CommandDef;
using qelto_tools_lib::CommandResult;
using qelto_tools_lib::Json;

namespace {

// A text that is a non-negative integer in decimal, all of it.
std::optional<long> whole_number(const std::string& text) {
  long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first non-digit, so "12x" fails the end check; empty text and a value
  // too large for long fail through ec.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// The answer test_answer_save_dialog has set for the next save dialog: a path, or std::nullopt
// for cancelled. Set by a command's thread, taken by another's.
struct SaveDialogAnswer {
  std::mutex mutex;
  // The outer optional says whether an answer is waiting, the inner one whether it is a path or a
  // cancellation.
  std::optional<std::optional<std::string>> next;  // guarded by mutex
};

SaveDialogAnswer& save_dialog_answer() {
  static SaveDialogAnswer answer;
  return answer;
}

}  // namespace

void answer_save_dialog_from_tests(qelto_tools_lib::commands::DesktopHooks& hooks) {
  hooks.choose_save_path = [shown = std::move(hooks.choose_save_path)](
                               const std::string& suggested_name) -> std::optional<std::string> {
    {
      // The lock ends with this block, before the original hook runs, so setting an answer never
      // has to wait for an open dialog.
      auto& answer = save_dialog_answer();
      const std::lock_guard lock(answer.mutex);
      if (answer.next) {
        auto path = std::move(*answer.next);
        // A moved-from optional stays engaged; without the reset, later dialogs would be answered
        // too.
        answer.next.reset();
        return path;
      }
    }
    return shown ? shown(suggested_name) : std::nullopt;
  };
}

std::vector<CommandDef> test_commands(qelto_tools_lib::commands::CommandContext& ctx) {
  std::vector<CommandDef> table;
  table.push_back({"test_sleep",
                   {{"ms", ArgKind::Text}, {"tag", ArgKind::Text}},
                   false,
                   [](const Args& args) -> CommandResult {
                     const auto ms = whole_number(args.text("ms"));
                     if (!ms)
                       return std::unexpected("test_sleep: ms must be a non-negative integer");
                     std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
                     return Json(args.text("tag"));
                   }});
  // The handler keeps a reference to ctx, so ctx must outlive the returned table.
  table.push_back({"test_emit",
                   {{"name", ArgKind::Text}, {"count", ArgKind::Text}},
                   false,
                   [&ctx](const Args& args) -> CommandResult {
                     const auto count = whole_number(args.text("count"));
                     if (!count || *count > 10000) {
                       return std::unexpected(
                           "test_emit: count must be an integer from 0 to 10000");
                     }
                     for (long i = 1; i <= *count; ++i) {
                       ctx.events.emit(args.text("name"), [i] { return Json{{"i", i}}; });
                     }
                     return Json(*count);
                   }});
  table.push_back({"test_answer_save_dialog",
                   {{"path", ArgKind::Text}},
                   false,
                   [](const Args& args) -> CommandResult {
                     auto& answer = save_dialog_answer();
                     const std::lock_guard lock(answer.mutex);
                     const std::string& path = args.text("path");
                     // Both branches yield an optional string, so an empty path stores an engaged
                     // outer optional holding an empty inner one. Assigning a bare nullopt would
                     // clear the slot instead, and the dialog would show.
                     answer.next = path.empty() ? std::nullopt : std::optional<std::string>(path);
                     return Json(nullptr);
                   }});
  return table;
}

}  // namespace qelto_test
