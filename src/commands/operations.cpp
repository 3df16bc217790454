// Feedback and close of work orders: one at a time, or a batch over today's rows or a selection.

#include "commands/operations.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "commands/commands.hpp"
#include "commands/service_url.hpp"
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

// What one batch run works with: the user, the cookie and one store connection, all taken at the
// start and kept for the whole run, and the service as the run reaches it.
struct Run {
  std::string user;
  std::string cookie;
  store::Connection conn;
  // Its connection cache serves every request of the run, so that the run opens one connection
  // per scheme and host rather than one per request. Each request still has its own cookie jar.
  qelto_service::ServiceConfig service;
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

// One step of one item; a failure only means the item is not counted.
bool feedback_step(Run& run, const std::string& code, const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  if (!qelto_service::feedback(run.service, run.cookie, *text, code)) return false;
  return store::mark_fed_back(run.conn, run.user, code).has_value();
}

bool close_step(Run& run, const std::string& code) {
  if (!qelto_service::close(run.service, run.cookie, code)) return false;
  return store::mark_closed(run.conn, run.user, code).has_value();
}

// Calls `item` for each element with the pause before every one, none after the last.
template <typename T, typename F>
void paced(const std::vector<T>& items, F&& item) {
  for (const auto& it : items) {
    pause_before_item();
    item(it);
  }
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
  paced(*rows, [&](const store::TodayRow& row) {
    if (row.code) item(*run, *row.code, row.a);
  });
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
  if (auto sent = qelto_service::feedback(service_config(), *cookie, *text, gdid); !sent) {
    return std::unexpected("远程反馈失败: " + sent.error().message);
  }
  if (auto marked = store::mark_fed_back(*conn, *user, gdid); !marked) {
    return std::unexpected("更新数据库失败: " + marked.error());
  }
  return Json(nullptr);
}

CommandResult close_workorder(const std::string& gdid) {
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  if (auto sent = qelto_service::close(service_config(), *cookie, gdid); !sent) {
    return std::unexpected("远程关闭失败: " + sent.error().message);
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
  for (const auto& code : gdids) {
    pause_before_item();
    // A code that cannot be read exactly once stops the whole run; what was done stays done. A
    // NULL handling text only skips the item, like an empty one.
    auto text = store::read_handling_text_or_null(run->conn, run->user, code);
    if (!text) return std::unexpected("查询反馈信息失败: " + text.error());
    if (feedback_step(*run, code, *text)) ++ok;
  }
  return Json(fed_summary(ok, gdids.size()));
}

CommandResult close_selected_workorders(const std::vector<std::string>& gdids) {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  paced(gdids, [&](const std::string& code) {
    if (close_step(*run, code)) ++ok;
  });
  return Json(closed_summary(ok, gdids.size()));
}

CommandResult feedback_today_workorders() {
  int ok = 0;
  return today_batch(
      store::select_today_unfed, "查询今日未反馈工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>& a) {
        if (feedback_step(run, code, a)) ++ok;
      },
      [&](std::size_t total) { return fed_summary(ok, total); });
}

CommandResult close_today_workorders() {
  int ok = 0;
  return today_batch(
      store::select_today_unclosed, "查询今日未关闭工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>&) {
        if (close_step(run, code)) ++ok;
      },
      [&](std::size_t total) { return closed_summary(ok, total); });
}

CommandResult feedback_and_close_today_workorders() {
  int fed = 0;
  int closed = 0;
  return today_batch(
      store::select_today_unhandled, "查询今日未处理工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>& a) {
        if (feedback_step(run, code, a)) ++fed;
        // The close follows the feedback step of the same row whatever that step did.
        if (close_step(run, code)) ++closed;
      },
      [&](std::size_t total) {
        return fmt::format("成功反馈 {}/{} 个, 成功关闭 {}/{} 个", fed, total, closed, total);
      });
}

}  // namespace qelto_tools_lib::commands
