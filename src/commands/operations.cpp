// Feedback and close of work orders: one at a time, or a batch over today's rows or a selection.

#include "commands/operations.hpp"

#include <fmt/format.h>

#include "commands/batch_run.hpp"
#include "commands/commands.hpp"
#include "commands/session_check.hpp"

namespace qelto_tools_lib::commands {

namespace {

using batch::Ran;
using batch::Run;

constexpr std::string_view TEXT_UNREADABLE = "查询反馈信息失败";

// The tail of a single feedback or close, once the table is locked: a session the service has
// forgotten would take the update as a refusal that looks like success, so nothing is sent then.
CommandResult send_one(const CommandContext& ctx, const std::string& user,
                       const std::string& cookie, const std::string& gdid,
                       const batch::StepKind& kind, const batch::SendUpdate& send,
                       const batch::MarkStep& mark) {
  const qelto_service::ServiceConfig service = ctx.service();
  if (auto alive = check_session(service, cookie); !alive) return std::unexpected(alive.error());
  auto done = batch::send_and_mark(service, user, cookie, gdid, kind, send, mark);
  if (!done) return std::unexpected(std::move(done.error().text));
  return Json(nullptr);
}

std::string fed_summary(int ok, std::size_t total) {
  return fmt::format("成功反馈 {}/{} 个工单", ok, total);
}
std::string closed_summary(int ok, std::size_t total) {
  return fmt::format("成功关闭 {}/{} 个工单", ok, total);
}

}  // namespace

CommandResult cancel_batch(CommandContext& ctx) {
  ctx.batches.cancel();
  return Json(nullptr);
}

CommandResult feedback_workorder(CommandContext& ctx, const std::string& gdid) {
  const BatchControl::Running running(ctx.batches);
  if (!running) return std::unexpected(std::string(ENDING));
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = batch::open_locked(ctx, *user);
  if (!conn) return std::unexpected(conn.error());
  // Read before anything is sent: a code that is not there exactly once is never fed back.
  auto text = store::read_handling_text(*conn, *user, gdid);
  if (!text) return std::unexpected(batch::failure(TEXT_UNREADABLE, text.error()));
  auto cookie = ctx.session.require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  return send_one(
      ctx, *user, *cookie, gdid, batch::FEEDBACK,
      [&](const qelto_service::ServiceConfig& service) {
        return qelto_service::feedback(service, *cookie, *text, gdid);
      },
      [&] { return store::mark_fed_back(*conn, *user, gdid); });
}

// The user and the store come before the service here: the table's lock must be held before
// anything is sent.
CommandResult close_workorder(CommandContext& ctx, const std::string& gdid) {
  const BatchControl::Running running(ctx.batches);
  if (!running) return std::unexpected(std::string(ENDING));
  auto cookie = ctx.session.require_cookie();
  if (!cookie) return std::unexpected(cookie.error());
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  auto conn = batch::open_locked(ctx, *user);
  if (!conn) return std::unexpected(conn.error());
  return send_one(
      ctx, *user, *cookie, gdid, batch::CLOSE,
      [&](const qelto_service::ServiceConfig& service) {
        return qelto_service::close(service, *cookie, gdid);
      },
      [&] { return store::mark_closed(*conn, *user, gdid); });
}

CommandResult feedback_selected_workorders(CommandContext& ctx,
                                           const std::vector<std::string>& gdids) {
  auto run = batch::start_run(ctx, FEEDBACK_SELECTED);
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  Ran ran = batch::paced(*run, gdids, [&](const std::string& code) -> batch::ItemResult {
    // A code that cannot be read exactly once stops the whole run; what was done stays done. A
    // NULL handling text only skips the item, like an empty one.
    auto text = store::read_handling_text_or_null(run->conn, run->user, code);
    if (!text)
      return std::unexpected(batch::Failure{batch::failure(TEXT_UNREADABLE, text.error())});
    return batch::tally(batch::feedback_step(*run, code, *text), ok);
  });
  return batch::finish(*run, std::move(ran), fed_summary(ok, gdids.size()));
}

CommandResult close_selected_workorders(CommandContext& ctx,
                                        const std::vector<std::string>& gdids) {
  auto run = batch::start_run(ctx, CLOSE_SELECTED);
  if (!run) return std::unexpected(run.error());
  int ok = 0;
  Ran ran = batch::paced(*run, gdids, [&](const std::string& code) {
    return batch::tally(batch::close_step(*run, code), ok);
  });
  return batch::finish(*run, std::move(ran), closed_summary(ok, gdids.size()));
}

CommandResult feedback_today_workorders(CommandContext& ctx) {
  int ok = 0;
  return batch::today_batch(
      ctx, FEEDBACK_TODAY, store::select_today_unfed, "查询今日未反馈工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>& a) {
        return batch::tally(batch::feedback_step(run, code, a), ok);
      },
      [&](std::size_t total) { return fed_summary(ok, total); });
}

CommandResult close_today_workorders(CommandContext& ctx) {
  int ok = 0;
  return batch::today_batch(
      ctx, CLOSE_TODAY, store::select_today_unclosed, "查询今日未关闭工单失败",
      [&](Run& run, const std::string& code, const std::optional<std::string>&) {
        return batch::tally(batch::close_step(run, code), ok);
      },
      [&](std::size_t total) { return closed_summary(ok, total); });
}

CommandResult feedback_and_close_today_workorders(CommandContext& ctx) {
  int fed = 0;
  int closed = 0;
  return batch::today_batch(
      ctx, FEEDBACK_AND_CLOSE_TODAY, store::select_today_unhandled, "查询今日未处理工单失败",
      [&](Run& run, const std::string& code,
          const std::optional<std::string>& a) -> batch::ItemResult {
        if (auto r = batch::tally(batch::feedback_step(run, code, a), fed); !r) return r;
        // The close follows the feedback step of the same row whatever that step did.
        return batch::tally(batch::close_step(run, code), closed);
      },
      [&](std::size_t total) {
        return fmt::format("成功反馈 {}/{} 个, 成功关闭 {}/{} 个", fed, total, closed, total);
      });
}

}  // namespace qelto_tools_lib::commands
