// Feedback and close of work orders: one at a time, or a batch over today's rows or a selection.

#include "commands/operations.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/events.hpp"
#include "commands/commands.hpp"
#include "commands/service_url.hpp"
#include "commands/session_check.hpp"
#include "http/http.hpp"
#include "journal/journal.hpp"
#include "qelto_service/qelto_service.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands {

namespace {

// The calls of cancel_batch so far: a run is cancelled once the count differs from the one it
// started with, or once the process is ending.
std::mutex CANCEL_MUTEX;
std::condition_variable CANCEL_CV;
std::uint64_t CANCELS = 0;  // guarded by CANCEL_MUTEX

// The feedback and close commands running, and the progress of the batch runs among them, by
// run; all guarded by CANCEL_MUTEX.
struct BatchProgress {
  std::size_t done = 0;
  std::size_t total = 0;
};
std::size_t RUNNING = 0;
bool ENDING_NOW = false;
std::map<std::uint64_t, BatchProgress> BATCHES;

// One feedback or close command, counted for as long as it runs; not admitted once the process
// is ending.
class Running {
 public:
  Running() {
    const std::lock_guard lock(CANCEL_MUTEX);
    admitted_ = !ENDING_NOW;
    if (admitted_) ++RUNNING;
  }
  Running(Running&& o) noexcept
      : admitted_(std::exchange(o.admitted_, false)), batch_(std::exchange(o.batch_, 0)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (!admitted_) return;
    const std::lock_guard lock(CANCEL_MUTEX);
    --RUNNING;
    if (batch_ != 0) BATCHES.erase(batch_);
  }

  explicit operator bool() const { return admitted_; }

  // The command is batch run `id` over `total` items, `done` of them handled so far.
  void progress(std::uint64_t id, std::size_t done, std::size_t total) {
    const std::lock_guard lock(CANCEL_MUTEX);
    batch_ = id;
    BATCHES[id] = {done, total};
  }

 private:
  bool admitted_ = false;
  std::uint64_t batch_ = 0;
};

bool stopped(std::uint64_t since) {
  return CANCELS != since || ENDING_NOW;
}

void cancellable_pause(std::chrono::milliseconds d, const BatchCancel& cancel) {
  cancel.wait(d);
}

// Blocking the worker is fine: the pool has other workers for the commands that come meanwhile
// (short of 32 batches at once), and a cancel wakes it.
std::atomic<BatchPause> PAUSE{cancellable_pause};

// Names a run in its events; unique within the process.
std::atomic<std::uint64_t> NEXT_RUN{1};

std::atomic<bool> REUSE_CONNECTIONS{true};

// The session check around an update: `sent` is the update's outcome. An answer that a redirect
// took away from the update endpoint says nothing about the update (the service sends a client
// whose session is gone to its login page), so the session is checked again before the item
// may count.
template <typename Answer>
std::expected<void, std::string> confirm_session_after(const Answer& sent,
                                                       const std::string& cookie,
                                                       const http::Options& options) {
  if (!sent || !sent->redirected) return {};
  return check_session(cookie, options);
}

// What one batch run works with: the user, the cookie and one store connection, all taken at the
// start and kept for the whole run, and the service as the run reaches it.
struct Run {
  Running running;
  std::string user;
  std::string cookie;
  store::Connection conn;  // holds the lock of the user's table
  // Its connection cache serves every request of the run, so that the run opens one connection
  // per scheme and host rather than one per request. Each request still has its own cookie jar.
  qelto_service::ServiceConfig service;
  bool session_checked = false;  // the check before the run's first update went through
  // What the page is told about the run (bridge events), and whether it is asked to stop.
  std::uint64_t id = 0;
  std::string command{};
  BatchCancel cancel{};
  std::size_t total = 0;
  std::size_t index = 0;  // the item being handled, from 1
};

qelto_service::ServiceConfig run_service() {
  qelto_service::ServiceConfig service = service_config();
  if (REUSE_CONNECTIONS.load()) {
    service.http.connections = std::make_shared<http::ConnectionCache>();
  }
  return service;
}

constexpr const char* LOCK_FAILED = "锁定工单表失败";

// Takes the run lock of the user's table on `conn` (held until the connection ends): a second
// feedback or close over the same table, wherever it runs, sends nothing.
std::expected<void, std::string> lock_table(store::Connection& conn, const std::string& user) {
  auto locked = store::try_lock_table(conn, user);
  if (!locked) return std::unexpected(fmt::format("{}: {}", LOCK_FAILED, locked.error()));
  if (!*locked) return std::unexpected(std::string(TABLE_BUSY));
  return {};
}

std::expected<Run, std::string> start_run(std::string command) {
  Running running;
  if (!running) return std::unexpected(std::string(ENDING));
  const BatchCancel cancel;  // a cancel from now on stops this run
  auto user = store::require_user();
  if (!user) return std::unexpected(user.error());
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  if (auto locked = lock_table(*conn, *user); !locked) return std::unexpected(locked.error());
  Run run{std::move(running), std::move(*user), std::move(*cookie), std::move(*conn),
          run_service()};
  run.id = NEXT_RUN.fetch_add(1);
  run.command = std::move(command);
  run.cancel = cancel;
  return run;
}

// Why a batch run ends before its last item. `with_progress`: items were already handled, and
// the text says how many ("（已处理 {done}/{total} 个）").
struct Stop {
  std::string text;
  bool with_progress = false;
};

// One step of one item: counted (true), not counted (false; the run goes on), or the end of the
// run.
using StepResult = std::expected<bool, Stop>;

// Before the run's first update: the service must still know the session, or nothing is sent.
std::expected<void, Stop> check_before_first_update(Run& run) {
  if (run.session_checked) return {};
  if (auto alive = check_session(run.cookie, run.service.http); !alive) {
    return std::unexpected(Stop{alive.error()});
  }
  run.session_checked = true;
  return {};
}

// A kind of step, with the words of its failures: those of the single commands.
struct StepKind {
  const char* name;           // as the page is told: "feedback" or "close"
  journal::Step step;
  const char* remote_failed;  // the exchange with the service failed
  const char* mark_failed;    // the mark in the store failed
};
constexpr StepKind FEEDBACK{"feedback", journal::Step::Feedback, "远程反馈失败", "更新数据库失败"};
constexpr StepKind CLOSE{"close", journal::Step::Close, "远程关闭失败", "关闭工单失败"};
// Why a feedback step was skipped.
constexpr const char* EMPTY_TEXT = "处理结果为空";
// The journal of steps under way could not be written: the step is not sent.
constexpr const char* JOURNAL_FAILED = "无法记录进行中的操作";

std::string failure(const char* prefix, const std::string& message) {
  return fmt::format("{}: {}", prefix, message);
}

// Tells the page how a step of the current item went: `reason` is why it failed. True when the
// step counts.
bool report_step(const Run& run, const StepKind& kind, const std::string& code,
                 const std::optional<std::string>& reason) {
  bridge::emit_event("batch-item", [&] {
    return Json{{"run", run.id},
                {"index", run.index},
                {"total", run.total},
                {"code", code},
                {"step", kind.name},
                {"ok", !reason.has_value()},
                {"reason", reason ? Json(*reason) : Json(nullptr)}};
  });
  return !reason;
}

template <typename Update, typename Mark>
StepResult update_step(Run& run, const StepKind& kind, const std::string& code, Update&& update,
                       Mark&& mark) {
  if (auto checked = check_before_first_update(run); !checked) {
    return std::unexpected(checked.error());
  }
  auto pending = journal::begin(run.user, code, kind.step);
  if (!pending) return report_step(run, kind, code, failure(JOURNAL_FAILED, pending.error()));
  const auto sent = update();
  if (auto alive = confirm_session_after(sent, run.cookie, run.service.http); !alive) {
    return std::unexpected(Stop{alive.error(), /*with_progress=*/true});
  }
  if (!sent) return report_step(run, kind, code, failure(kind.remote_failed, sent.error().message));
  if (auto marked = mark(); !marked) {
    return report_step(run, kind, code, failure(kind.mark_failed, marked.error()));
  }
  pending->finish(/*succeeded=*/true);
  return report_step(run, kind, code, std::nullopt);
}

StepResult feedback_step(Run& run, const std::string& code,
                         const std::optional<std::string>& text) {
  if (!text || text->empty()) return report_step(run, FEEDBACK, code, EMPTY_TEXT);
  return update_step(
      run, FEEDBACK, code,
      [&] { return qelto_service::feedback(run.service, run.cookie, *text, code); },
      [&] { return store::mark_fed_back(run.conn, run.user, code); });
}

StepResult close_step(Run& run, const std::string& code) {
  return update_step(
      run, CLOSE, code, [&] { return qelto_service::close(run.service, run.cookie, code); },
      [&] { return store::mark_closed(run.conn, run.user, code); });
}

// Waits before the next item. False when the run is to stop there: cancel_batch was called
// before or during the wait.
bool pause_before_item(const Run& run) {
  if (run.cancel.requested()) return false;
  PAUSE.load()(BATCH_PAUSE, run.cancel);
  return !run.cancel.requested();
}

// How a run ended: its failure text (none when it went through or was cancelled) and the number
// of items it did not handle (an item that ended it included).
struct Ran {
  std::optional<std::string> error{};
  std::size_t left = 0;
  bool cancelled = false;
};

// Tells the page that the run's items are known, then calls `item` for each element with the
// pause before every one, none after the last. A cancel stops the run before an item, never
// within one. An item that ends the run ends it at once; the items before it stay done.
template <typename T, typename F>
Ran paced(Run& run, const std::vector<T>& items, F&& item) {
  run.total = items.size();
  run.running.progress(run.id, 0, run.total);
  bridge::emit_event("batch-start", [&] {
    return Json{{"run", run.id}, {"command", run.command}, {"total", run.total}};
  });
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t left = items.size() - i;
    if (!pause_before_item(run)) return Ran{.left = left, .cancelled = true};
    run.index = i + 1;
    std::expected<void, Stop> r = item(items[i]);
    run.running.progress(run.id, i + 1, run.total);
    if (!r) {
      std::string text = r.error().with_progress
                             ? fmt::format("{}（已处理 {}/{} 个）", r.error().text, i, items.size())
                             : std::move(r.error().text);
      return Ran{.error = std::move(text), .left = left};
    }
  }
  return {};
}

// The command's answer once a run is over, told to the page first: the summary, with what a
// cancel left undone, or the failure text.
template <typename Summary>
CommandResult finish(const Run& run, Ran ran, Summary&& summary) {
  CommandResult result = std::unexpected(std::string());
  if (ran.error) {
    result = std::unexpected(std::move(*ran.error));
  } else if (ran.cancelled) {
    result = Json(fmt::format("{}（已取消，剩余 {} 个未处理）", summary(), ran.left));
  } else {
    result = Json(summary());
  }
  bridge::emit_event("batch-end", [&] {
    return Json{{"run", run.id},
                {"summary", result ? *result : Json(nullptr)},
                {"error", result ? Json(nullptr) : Json(result.error())},
                {"cancelled", ran.cancelled},
                {"left", ran.left}};
  });
  return result;
}

// Raises `count` when the step counted; passes the end of the run on.
std::expected<void, Stop> tally(const StepResult& step, int& count) {
  if (!step) return std::unexpected(step.error());
  if (*step) ++count;
  return {};
}

using TodaySelection = std::expected<std::vector<store::TodayRow>, std::string> (*)(
    store::Connection&, std::string_view);

// The run of the three today commands: the selection (its failure text is `selection_failed`
// and the store's message), then `item` for every selected row that has a code, paced. The
// summary is made from the number of selected rows once the run is over.
template <typename Item, typename Summary>
CommandResult today_batch(std::string command, TodaySelection select,
                          std::string_view selection_failed, Item&& item, Summary&& summary) {
  auto run = start_run(std::move(command));
  if (!run) return std::unexpected(run.error());
  auto rows = select(run->conn, run->user);
  if (!rows) return std::unexpected(fmt::format("{}: {}", selection_failed, rows.error()));
  Ran ran = paced(*run, *rows, [&](const store::TodayRow& row) -> std::expected<void, Stop> {
    if (!row.code) return {};
    return item(*run, *row.code, row.a);
  });
  return finish(*run, std::move(ran), [&] { return summary(rows->size()); });
}

std::string fed_summary(int ok, std::size_t total) {
  return fmt::format("成功反馈 {}/{} 个工单", ok, total);
}
std::string closed_summary(int ok, std::size_t total) {
  return fmt::format("成功关闭 {}/{} 个工单", ok, total);
}

}  // namespace

BatchCancel::BatchCancel() {
  const std::lock_guard lock(CANCEL_MUTEX);
  since_ = CANCELS;
}

bool BatchCancel::requested() const {
  const std::lock_guard lock(CANCEL_MUTEX);
  return stopped(since_);
}

bool BatchCancel::wait(std::chrono::milliseconds d) const {
  std::unique_lock lock(CANCEL_MUTEX);
  return CANCEL_CV.wait_for(lock, d, [this] { return stopped(since_); });
}

InFlight in_flight() {
  const std::lock_guard lock(CANCEL_MUTEX);
  InFlight now{.commands = RUNNING, .batches = BATCHES.size()};
  for (const auto& [id, b] : BATCHES) {
    now.done += b.done;
    now.total += b.total;
  }
  return now;
}

void stop_for_exit() {
  {
    const std::lock_guard lock(CANCEL_MUTEX);
    ENDING_NOW = true;
  }
  CANCEL_CV.notify_all();
}

void resume_commands() {
  const std::lock_guard lock(CANCEL_MUTEX);
  ENDING_NOW = false;
}

void set_batch_pause(BatchPause pause) {
  PAUSE.store(pause ? pause : cancellable_pause);
}

CommandResult cancel_batch() {
  {
    const std::lock_guard lock(CANCEL_MUTEX);
    ++CANCELS;
  }
  CANCEL_CV.notify_all();
  return Json(nullptr);
}

void set_run_connection_reuse(bool on) {
  REUSE_CONNECTIONS.store(on);
}

CommandResult feedback_workorder(const std::string& gdid) {
  const Running running;
  if (!running) return std::unexpected(std::string(ENDING));
  auto user = store::require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  if (auto locked = lock_table(*conn, *user); !locked) return std::unexpected(locked.error());
  // Read before anything is sent: a code that is not there exactly once is never fed back.
  auto text = store::read_handling_text(*conn, *user, gdid);
  if (!text) return std::unexpected("查询反馈信息失败: " + text.error());
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  // A session the service has forgotten would take the update as a refusal that looks like
  // success: nothing is sent then.
  if (auto alive = check_session(*cookie); !alive) return std::unexpected(alive.error());
  auto pending = journal::begin(*user, gdid, FEEDBACK.step);
  if (!pending) return std::unexpected(failure(JOURNAL_FAILED, pending.error()));
  auto sent = qelto_service::feedback(service_config(), *cookie, *text, gdid);
  if (!sent) return std::unexpected(failure(FEEDBACK.remote_failed, sent.error().message));
  if (auto alive = confirm_session_after(sent, *cookie, settings().http_options()); !alive) {
    return std::unexpected(alive.error());
  }
  if (auto marked = store::mark_fed_back(*conn, *user, gdid); !marked) {
    return std::unexpected(failure(FEEDBACK.mark_failed, marked.error()));
  }
  pending->finish(/*succeeded=*/true);
  return Json(nullptr);
}

// The user and the store come before the service here: the table's lock must be held before
// anything is sent.
CommandResult close_workorder(const std::string& gdid) {
  const Running running;
  if (!running) return std::unexpected(std::string(ENDING));
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto user = store::require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  if (auto locked = lock_table(*conn, *user); !locked) return std::unexpected(locked.error());
  if (auto alive = check_session(*cookie); !alive) return std::unexpected(alive.error());
  auto pending = journal::begin(*user, gdid, CLOSE.step);
  if (!pending) return std::unexpected(failure(JOURNAL_FAILED, pending.error()));
  auto sent = qelto_service::close(service_config(), *cookie, gdid);
  if (!sent) return std::unexpected(failure(CLOSE.remote_failed, sent.error().message));
  if (auto alive = confirm_session_after(sent, *cookie, settings().http_options()); !alive) {
    return std::unexpected(alive.error());
  }
  if (auto marked = store::mark_closed(*conn, *user, gdid); !marked) {
    return std::unexpected(failure(CLOSE.mark_failed, marked.error()));
  }
  pending->finish(/*succeeded=*/true);
  return Json(nullptr);
}

CommandResult feedback_selected_workorders(const std::vector<std::string>& gdids) {
  auto run = start_run("feedback_selected_workorders");
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  Ran ran = paced(*run, gdids, [&](const std::string& code) -> std::expected<void, Stop> {
    // A code that cannot be read exactly once stops the whole run; what was done stays done. A
    // NULL handling text only skips the item, like an empty one.
    auto text = store::read_handling_text_or_null(run->conn, run->user, code);
    if (!text) return std::unexpected(Stop{"查询反馈信息失败: " + text.error()});
    return tally(feedback_step(*run, code, *text), ok);
  });
  return finish(*run, std::move(ran), [&] { return fed_summary(ok, gdids.size()); });
}

CommandResult close_selected_workorders(const std::vector<std::string>& gdids) {
  auto run = start_run("close_selected_workorders");
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  Ran ran = paced(*run, gdids,
                  [&](const std::string& code) { return tally(close_step(*run, code), ok); });
  return finish(*run, std::move(ran), [&] { return closed_summary(ok, gdids.size()); });
}

CommandResult feedback_today_workorders() {
  int ok = 0;
  return today_batch(
      "feedback_today_workorders", store::select_today_unfed, "查询今日未反馈工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>& a) {
        return tally(feedback_step(run, code, a), ok);
      },
      [&](std::size_t total) { return fed_summary(ok, total); });
}

CommandResult close_today_workorders() {
  int ok = 0;
  return today_batch(
      "close_today_workorders", store::select_today_unclosed, "查询今日未关闭工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>&) {
        return tally(close_step(run, code), ok);
      },
      [&](std::size_t total) { return closed_summary(ok, total); });
}

CommandResult feedback_and_close_today_workorders() {
  int fed = 0;
  int closed = 0;
  return today_batch(
      "feedback_and_close_today_workorders", store::select_today_unhandled,
      "查询今日未处理工单失败",
      [&](Run& run, const std::string& code,
          const std::optional<std::string>& a) -> std::expected<void, Stop> {
        if (auto r = tally(feedback_step(run, code, a), fed); !r) return r;
        // The close follows the feedback step of the same row whatever that step did.
        return tally(close_step(run, code), closed);
      },
      [&](std::size_t total) {
        return fmt::format("成功反馈 {}/{} 个, 成功关闭 {}/{} 个", fed, total, closed, total);
      });
}

}  // namespace qelto_tools_lib::commands
