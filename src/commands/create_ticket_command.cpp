#include "commands/commands.hpp"
#include "create_ticket.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"

namespace qelto_tools_lib::commands {

namespace {

// Unicode White_Space at either end of the AI's answer.
std::string trim_white_space(std::string s) {
  static constexpr std::string_view MULTI_BYTE[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  auto strip = [&](bool front) {
    for (bool again = true; again && !s.empty();) {
      again = false;
      char c = front ? s.front() : s.back();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        if (front) {
          s.erase(0, 1);
        } else {
          s.pop_back();
        }
        again = true;
        continue;
      }
      for (auto ws : MULTI_BYTE) {
        if (front ? s.starts_with(ws) : s.ends_with(ws)) {
          s.erase(front ? 0 : s.size() - ws.size(), ws.size());
          again = true;
          break;
        }
      }
    }
  };
  strip(true);
  strip(false);
  return s;
}

}  // namespace

CommandResult create_ticket_command(const std::string& n2p, const std::string& massage_q,
                                    const std::optional<std::string>& wx,
                                    const std::optional<std::string>& mobile) {
  // An empty cookie text counts as present.
  auto cookie = COOKIE_STORAGE.get();
  if (!cookie) return std::unexpected(std::string("未找到登录Cookie"));

  const Settings& s = settings();
  qelto_service::ServiceConfig service{s.service_host, s.http_options()};
  openai::AiConfig ai{s.ai_host, s.ai_api_key, s.ai_model, s.http_options()};
  auto outcome = qelto_service::create_ticket(service, ai, *cookie, n2p, massage_q, wx, mobile);
  if (!outcome) return std::unexpected(outcome.error().message);

  // A failure text is never handed back as if it were a code: the page would record it.
  if (outcome->kind == qelto_service::TicketOutcome::Kind::Failure) {
    return std::unexpected(outcome->text);
  }
  std::string code = trim_white_space(outcome->text);
  if (code.empty()) return std::unexpected(std::string("AI返回的工单ID为空"));
  return Json(code);
}

}  // namespace qelto_tools_lib::commands
