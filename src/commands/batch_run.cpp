#include "commands/batch_run.hpp"

#include <memory>
#include <utility>

#include "commands/operations.hpp"
#include "commands/session_check.hpp"

namespace qelto_tools_lib::commands::batch {

namespace {

constexpr std::string_view LOCK_FAILED = "锁定工单表失败";
// The journal of steps under way could not be written: the step is not sent.
constexpr std::string_view JOURNAL_FAILED = "无法记录进行中的操作";
// Why a feedback step was skipped.
constexpr std::string_view EMPTY_TEXT = "处理结果为空";

// Blocking the worker is fine: the pool has other workers for the commands that come meanwhile
// (short of 32 batches at once), and a cancel wakes it.
void cancellable_pause(std::chrono::milliseconds d, const BatchCancel& cancel) {
  cancel.wait(d);
}

qelto_service::ServiceConfig run_service(const CommandContext& ctx) {
  qelto_service::ServiceConfig service = ctx.service();
  if (ctx.runs.share_connections) {
    service.http.connections = std::make_shared<http::ConnectionCache>();
  }
  return service;
}

// Tells the page how a step of the current item went: `reason` is why it failed. True when the
// step counts.
bool report_step(const Run& run, const StepKind& kind, const std::string& code,
                 const std::optional<std::string>& reason) {
  run.ctx->events.emit("batch-item", [&] {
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

// Before the run's first update: the service must still know the session, or nothing is sent.
std::expected<void, Failure> check_before_first_update(Run& run) {
  if (run.session_checked) return {};
  if (auto alive = check_session(run.service, run.cookie); !alive) {
    return std::unexpected(Failure{alive.error()});
  }
  run.session_checked = true;
  return {};
}

StepResult update_step(Run& run, const StepKind& kind, const std::string& code,
                       const SendUpdate& send, const MarkStep& mark) {
  if (auto checked = check_before_first_update(run); !checked) {
    return std::unexpected(checked.error());
  }
  auto done = send_and_mark(run.service, run.user, run.cookie, code, kind, send, mark);
  if (!done && done.error().kind == Failure::Kind::SessionLost) {
    return std::unexpected(std::move(done.error()));
  }
  return report_step(run, kind, code,
                     done ? std::nullopt : std::optional<std::string>(done.error().text));
}

}  // namespace

std::string failure(std::string_view prefix, std::string_view message) {
  return fmt::format("{}: {}", prefix, message);
}

std::expected<store::Connection, std::string> open_locked(const CommandContext& ctx,
                                                          const std::string& user) {
  auto conn = store::open_store(ctx.settings);
  if (!conn) return std::unexpected(conn.error());
  auto locked = store::try_lock_table(*conn, user);
  if (!locked) return std::unexpected(failure(LOCK_FAILED, locked.error()));
  if (!*locked) return std::unexpected(std::string(TABLE_BUSY));
  return conn;
}

std::expected<void, Failure> send_and_mark(const qelto_service::ServiceConfig& service,
                                           const std::string& user, const std::string& cookie,
                                           const std::string& code, const StepKind& kind,
                                           const SendUpdate& send, const MarkStep& mark) {
  auto pending = journal::begin(user, code, kind.step);
  if (!pending) return std::unexpected(Failure{failure(JOURNAL_FAILED, pending.error())});
  const auto sent = send(service);
  // An answer that a redirect took away from the update endpoint says nothing about the update
  // (the service sends a client whose session is gone to its login page), so the session is
  // checked again before the step may count.
  if (sent && sent->redirected) {
    if (auto alive = check_session(service, cookie); !alive) {
      return std::unexpected(Failure{alive.error(), Failure::Kind::SessionLost});
    }
  }
  if (!sent) return std::unexpected(Failure{failure(kind.remote_failed, sent.error().message)});
  if (auto marked = mark(); !marked) {
    return std::unexpected(Failure{failure(kind.mark_failed, marked.error())});
  }
  pending->finish(/*succeeded=*/true);
  return {};
}

std::expected<Run, std::string> start_run(CommandContext& ctx, std::string_view command) {
  BatchControl::Running running(ctx.batches);
  if (!running) return std::unexpected(std::string(ENDING));
  const BatchCancel cancel(ctx.batches);  // a cancel from now on stops this run
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto cookie = ctx.session.require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto conn = open_locked(ctx, *user);
  if (!conn) return std::unexpected(conn.error());
  return Run{.ctx = &ctx,
             .running = std::move(running),
             .user = std::move(*user),
             .cookie = std::move(*cookie),
             .conn = std::move(*conn),
             .service = run_service(ctx),
             .cancel = cancel,
             .id = ctx.batches.next_run_id(),
             .command = std::string(command)};
}

StepResult feedback_step(Run& run, const std::string& code,
                         const std::optional<std::string>& text) {
  if (!text || text->empty()) return report_step(run, FEEDBACK, code, std::string(EMPTY_TEXT));
  return update_step(
      run, FEEDBACK, code,
      [&](const qelto_service::ServiceConfig& service) {
        return qelto_service::feedback(service, run.cookie, *text, code);
      },
      [&] { return store::mark_fed_back(run.conn, run.user, code); });
}

StepResult close_step(Run& run, const std::string& code) {
  return update_step(
      run, CLOSE, code,
      [&](const qelto_service::ServiceConfig& service) {
        return qelto_service::close(service, run.cookie, code);
      },
      [&] { return store::mark_closed(run.conn, run.user, code); });
}

ItemResult tally(const StepResult& step, int& count) {
  if (!step) return std::unexpected(step.error());
  if (*step) ++count;
  return {};
}

void announce(Run& run, std::size_t total) {
  run.total = total;
  run.running.progress(run.id, 0, run.total);
  run.ctx->events.emit("batch-start", [&] {
    return Json{{"run", run.id}, {"command", run.command}, {"total", run.total}};
  });
}

bool pause_before_item(const Run& run) {
  if (run.cancel.requested()) return false;
  const BatchPause pause = run.ctx->runs.pause ? run.ctx->runs.pause : cancellable_pause;
  pause(BATCH_PAUSE, run.cancel);
  return !run.cancel.requested();
}

void item_done(Run& run, std::size_t done) {
  run.running.progress(run.id, done, run.total);
}

CommandResult finish(const Run& run, Ran ran, const std::string& summary) {
  CommandResult result = std::unexpected(std::string());
  if (ran.error) {
    result = std::unexpected(std::move(*ran.error));
  } else if (ran.cancelled) {
    result = Json(fmt::format("{}（已取消，剩余 {} 个未处理）", summary, ran.left));
  } else {
    result = Json(summary);
  }
  run.ctx->events.emit("batch-end", [&] {
    return Json{{"run", run.id},
                {"summary", result ? *result : Json(nullptr)},
                {"error", result ? Json(nullptr) : Json(result.error())},
                {"cancelled", ran.cancelled},
                {"left", ran.left}};
  });
  if (run.ctx->desktop.batch_ended) {
    run.ctx->desktop.batch_ended(result ? result->get<std::string>() : result.error());
  }
  return result;
}

}  // namespace qelto_tools_lib::commands::batch
