// Feedback and close of work orders: one at a time, or a batch over today's rows or a selection.

#include "commands/operations.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "commands/commands.hpp"
#include "commands/service_url.hpp"
#include "commands/session_check.hpp"
#include "http/http.hpp"
#include "qelto_service/qelto_service.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands {

namespace {

void sleep_pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

// Blocking the worker is fine: the pool starts another one for any command that comes meanwhile.
std::atomic<BatchPause> PAUSE{sleep_pause};

void pause_before_item() {
  PAUSE.load()(BATCH_PAUSE);
}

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
  std::string user;
  std::string cookie;
  store::Connection conn;
  // Its connection cache serves every request of the run, so that the run opens one connection
  // per scheme and host rather than one per request. Each request still has its own cookie jar.
  qelto_service::ServiceConfig service;
  bool session_checked = false;  // the check before the run's first update went through
};

qelto_service::ServiceConfig run_service() {
  qelto_service::ServiceConfig service = service_config();
  if (REUSE_CONNECTIONS.load()) {
    service.http.connections = std::make_shared<http::ConnectionCache>();
  }
  return service;
}

std::expected<Run, std::string> start_run() {
  auto user = store::require_user();
  if (!user) return std::unexpected(user.error());
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  return Run{std::move(*user), std::move(*cookie), std::move(*conn), run_service()};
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

template <typename Update, typename Mark>
StepResult update_step(Run& run, Update&& update, Mark&& mark) {
  if (auto checked = check_before_first_update(run); !checked) {
    return std::unexpected(checked.error());
  }
  const auto sent = update();
  if (auto alive = confirm_session_after(sent, run.cookie, run.service.http); !alive) {
    return std::unexpected(Stop{alive.error(), /*with_progress=*/true});
  }
  if (!sent) return false;
  return mark().has_value();
}

StepResult feedback_step(Run& run, const std::string& code,
                         const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  return update_step(
      run, [&] { return qelto_service::feedback(run.service, run.cookie, *text, code); },
      [&] { return store::mark_fed_back(run.conn, run.user, code); });
}

StepResult close_step(Run& run, const std::string& code) {
  return update_step(
      run, [&] { return qelto_service::close(run.service, run.cookie, code); },
      [&] { return store::mark_closed(run.conn, run.user, code); });
}

// Calls `item` for each element with the pause before every one, none after the last. An item
// that ends the run ends it at once; the items before it stay done.
template <typename T, typename F>
std::expected<void, std::string> paced(const std::vector<T>& items, F&& item) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    pause_before_item();
    if (std::expected<void, Stop> r = item(items[i]); !r) {
      if (!r.error().with_progress) return std::unexpected(std::move(r.error().text));
      return std::unexpected(fmt::format("{}（已处理 {}/{} 个）", r.error().text, i, items.size()));
    }
  }
  return {};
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
// summary is made from the number of selected rows once the last item is done.
template <typename Item, typename Summary>
CommandResult today_batch(TodaySelection select, std::string_view selection_failed, Item&& item,
                          Summary&& summary) {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  auto rows = select(run->conn, run->user);
  if (!rows) return std::unexpected(fmt::format("{}: {}", selection_failed, rows.error()));
  auto ran = paced(*rows, [&](const store::TodayRow& row) -> std::expected<void, Stop> {
    if (!row.code) return {};
    return item(*run, *row.code, row.a);
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return Json(summary(rows->size()));
}

std::string fed_summary(int ok, std::size_t total) {
  return fmt::format("成功反馈 {}/{} 个工单", ok, total);
}
std::string closed_summary(int ok, std::size_t total) {
  return fmt::format("成功关闭 {}/{} 个工单", ok, total);
}

}  // namespace

void set_batch_pause(BatchPause pause) {
  PAUSE.store(pause ? pause : sleep_pause);
}

void set_run_connection_reuse(bool on) {
  REUSE_CONNECTIONS.store(on);
}

CommandResult feedback_workorder(const std::string& gdid) {
  auto user = store::require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  // Read before anything is sent: a code that is not there exactly once is never fed back.
  auto text = store::read_handling_text(*conn, *user, gdid);
  if (!text) return std::unexpected("查询反馈信息失败: " + text.error());
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  // A session the service has forgotten would take the update as a refusal that looks like
  // success: nothing is sent then.
  if (auto alive = check_session(*cookie); !alive) return std::unexpected(alive.error());
  auto sent = qelto_service::feedback(service_config(), *cookie, *text, gdid);
  if (!sent) return std::unexpected("远程反馈失败: " + sent.error().message);
  if (auto alive = confirm_session_after(sent, *cookie, settings().http_options()); !alive) {
    return std::unexpected(alive.error());
  }
  if (auto marked = store::mark_fed_back(*conn, *user, gdid); !marked) {
    return std::unexpected("更新数据库失败: " + marked.error());
  }
  return Json(nullptr);
}

CommandResult close_workorder(const std::string& gdid) {
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  if (auto alive = check_session(*cookie); !alive) return std::unexpected(alive.error());
  auto sent = qelto_service::close(service_config(), *cookie, gdid);
  if (!sent) return std::unexpected("远程关闭失败: " + sent.error().message);
  if (auto alive = confirm_session_after(sent, *cookie, settings().http_options()); !alive) {
    return std::unexpected(alive.error());
  }
  auto user = store::require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  if (auto marked = store::mark_closed(*conn, *user, gdid); !marked) {
    return std::unexpected("关闭工单失败: " + marked.error());
  }
  return Json(nullptr);
}

CommandResult feedback_selected_workorders(const std::vector<std::string>& gdids) {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  auto ran = paced(gdids, [&](const std::string& code) -> std::expected<void, Stop> {
    // A code that cannot be read exactly once stops the whole run; what was done stays done. A
    // NULL handling text only skips the item, like an empty one.
    auto text = store::read_handling_text_or_null(run->conn, run->user, code);
    if (!text) return std::unexpected(Stop{"查询反馈信息失败: " + text.error()});
    return tally(feedback_step(*run, code, *text), ok);
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return Json(fed_summary(ok, gdids.size()));
}

CommandResult close_selected_workorders(const std::vector<std::string>& gdids) {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  auto ran =
      paced(gdids, [&](const std::string& code) { return tally(close_step(*run, code), ok); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return Json(closed_summary(ok, gdids.size()));
}

CommandResult feedback_today_workorders() {
  int ok = 0;
  return today_batch(
      store::select_today_unfed, "查询今日未反馈工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>& a) {
        return tally(feedback_step(run, code, a), ok);
      },
      [&](std::size_t total) { return fed_summary(ok, total); });
}

CommandResult close_today_workorders() {
  int ok = 0;
  return today_batch(
      store::select_today_unclosed, "查询今日未关闭工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>&) {
        return tally(close_step(run, code), ok);
      },
      [&](std::size_t total) { return closed_summary(ok, total); });
}

CommandResult feedback_and_close_today_workorders() {
  int fed = 0;
  int closed = 0;
  return today_batch(
      store::select_today_unhandled, "查询今日未处理工单失败",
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
