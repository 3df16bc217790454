#pragma once

// The engine of the feedback and close commands: what a run works with, one step of one item
// (session check, journal, the update, its mark), the pacing and cancelling of a batch, and what
// the page is told along the way ("batch-start", "batch-item", "batch-end").

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"
#include "journal/journal.hpp"
#include "qelto_service/qelto_service.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands::batch {

// A kind of step, with the words of its failures (the single commands' and the batches' alike).
struct StepKind {
  const char* name;  // as the page is told: "feedback" or "close"
  journal::Step step;
  const char* remote_failed;  // the exchange with the service failed
  const char* mark_failed;    // the mark in the store failed
};
inline constexpr StepKind FEEDBACK{"feedback", journal::Step::Feedback, "远程反馈失败",
                                   "更新数据库失败"};
inline constexpr StepKind CLOSE{"close", journal::Step::Close, "远程关闭失败", "关闭工单失败"};

// "{prefix}: {message}".
std::string failure(std::string_view prefix, std::string_view message);

// Opens the store and takes the run lock of the user's table on it (held until the connection
// ends): a second feedback or close over the same table, wherever it runs, sends nothing
// (TABLE_BUSY).
std::expected<store::Connection, std::string> open_locked(const CommandContext& ctx,
                                                          const std::string& user);

// Why a step failed, or why a batch run ends before its last item. SessionLost: the service no
// longer knew the session after an update was sent (in a batch, after items were handled, and
// the run's text says how many: "（已处理 {done}/{total} 个）").
struct Failure {
  enum class Kind { Failed, SessionLost };
  std::string text;
  Kind kind = Kind::Failed;
};

// The remote part of one step and its mark, for a session already checked: journal entry, the
// update `send(service)`, the session check after an update a redirect took elsewhere, the mark
// `mark()`, the entry taken away.
using SendUpdate = std::function<std::expected<qelto_service::UpdateAnswer, qelto_service::Error>(
    const qelto_service::ServiceConfig& service)>;
using MarkStep = std::function<std::expected<void, std::string>()>;
std::expected<void, Failure> send_and_mark(const qelto_service::ServiceConfig& service,
                                           const std::string& user, const std::string& cookie,
                                           const std::string& code, const StepKind& kind,
                                           const SendUpdate& send, const MarkStep& mark);

// What one batch run works with: the user, the cookie and one store connection, all taken at the
// start and kept for the whole run, and the service as the run reaches it.
struct Run {
  CommandContext* ctx;
  BatchControl::Running running;
  std::string user;
  std::string cookie;
  store::Connection conn;  // holds the lock of the user's table
  // Its connection cache serves every request of the run (unless the context's policy says
  // otherwise), so that the run opens one connection per scheme and host rather than one per
  // request. Each request still has its own cookie jar.
  qelto_service::ServiceConfig service;
  BatchCancel cancel;
  std::uint64_t id = 0;          // names the run in its events
  std::string command{};         // the command's name, for the page
  bool session_checked = false;  // the check before the run's first update went through
  std::size_t total = 0;
  std::size_t index = 0;  // the item being handled, from 1
};

// Admits the command, takes the user, the cookie, the store and the table's lock.
std::expected<Run, std::string> start_run(CommandContext& ctx, std::string_view command);

// One item of a batch run: done (whatever its steps did), or the end of the run.
using ItemResult = std::expected<void, Failure>;

// One step of one item: counted (true), not counted (false; the run goes on), or the end of the
// run.
using StepResult = std::expected<bool, Failure>;
// `text` is the handling text; an empty or missing one skips the item ("处理结果为空").
StepResult feedback_step(Run& run, const std::string& code, const std::optional<std::string>& text);
StepResult close_step(Run& run, const std::string& code);

// Raises `count` when the step counted; passes the end of the run on.
ItemResult tally(const StepResult& step, int& count);

// How a run ended: its failure text (none when it went through or was cancelled) and the number
// of items it did not handle (an item that ended it included).
struct Ran {
  std::optional<std::string> error{};
  std::size_t left = 0;
  bool cancelled = false;
};

// Tells the page that `total` items are known; then, before each item, pauses (false: the run
// is to stop there, cancelled before or during the pause) and, after it, records the progress.
void announce(Run& run, std::size_t total);
bool pause_before_item(const Run& run);
void item_done(Run& run, std::size_t done);
// The run's answer once it is over, told to the page first ("batch-end").
CommandResult finish(const Run& run, Ran ran, const std::string& summary);

// Calls `item` for each element with the pause before every one, none after the last. A cancel
// stops the run before an item, never within one. An item that ends the run ends it at once;
// the items before it stay done.
template <typename T, typename F>
Ran paced(Run& run, const std::vector<T>& items, F&& item) {
  announce(run, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t left = items.size() - i;
    if (!pause_before_item(run)) return Ran{.left = left, .cancelled = true};
    run.index = i + 1;
    ItemResult r = item(items[i]);
    item_done(run, i + 1);
    if (!r) {
      std::string text = r.error().kind == Failure::Kind::SessionLost
                             ? fmt::format("{}（已处理 {}/{} 个）", r.error().text, i, items.size())
                             : std::move(r.error().text);
      return Ran{.error = std::move(text), .left = left};
    }
  }
  return {};
}

using TodaySelection = std::expected<std::vector<store::TodayRow>, std::string> (*)(
    store::Connection&, std::string_view);

// The run of the today commands: the selection (its failure text is `selection_failed` and the
// store's message), then `item(run, code, a)` for every selected row that has a code, paced. The
// summary is made from the number of selected rows once the run is over.
template <typename Item, typename Summary>
CommandResult today_batch(CommandContext& ctx, std::string_view command, TodaySelection select,
                          std::string_view selection_failed, Item&& item, Summary&& summary) {
  auto run = start_run(ctx, command);
  if (!run) return std::unexpected(run.error());
  auto rows = select(run->conn, run->user);
  if (!rows) return std::unexpected(failure(selection_failed, rows.error()));
  Ran ran = paced(*run, *rows, [&](const store::TodayRow& row) -> ItemResult {
    if (!row.code) return {};
    return item(*run, *row.code, row.a);
  });
  return finish(*run, std::move(ran), summary(rows->size()));
}

}  // namespace qelto_tools_lib::commands::batch
