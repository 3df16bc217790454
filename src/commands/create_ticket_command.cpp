/*
 * Creates a ticket with the current session cookie and the configured AI settings, then answers
 * its code as a JSON string. A cookie that cannot be had, a failed call, a Failure outcome or a
 * blank code ends in an error text instead.
 */
#include "commands/commands.hpp"
#include "commands/service_url.hpp"
#include "http/http.hpp"
#include "qelto_service/create_ticket.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"
#include "text/text.hpp"

namespace qelto_tools_lib::commands {

CommandResult create_ticket_command(const std::string& n2p, const std::string& massage_q,
                                    const std::optional<std::string>& wx,
                                    const std::optional<std::string>& mobile) {
  auto cookie = require_cookie();
  if (!cookie) return std::unexpected(cookie.error());

  const Settings& s = settings();
  openai::AiConfig ai{s.ai_host, s.ai_api_key, s.ai_model, s.http_options()};
  auto outcome =
      qelto_service::create_ticket(service_config(), ai, *cookie, n2p, massage_q, wx, mobile);
  if (!outcome) return std::unexpected(outcome.error().message);

  // A failure text is never handed back as if it were a code: the page would record it.
  if (outcome->kind == qelto_service::TicketOutcome::Kind::Failure) {
    return std::unexpected(outcome->text);
  }
  // Trimming comes before the emptiness test, so whitespace alone counts as empty, and " 42 " is
  // answered as "42".
  std::string code(text::trim_unicode_whitespace(outcome->text));
  if (code.empty()) return std::unexpected(std::string("AI返回的工单ID为空"));
  return Json(code);
}

}  // namespace qelto_tools_lib::commands
