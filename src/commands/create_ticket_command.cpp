#include "commands/commands.hpp"
#include "openai/openai.hpp"
#include "qelto_service/create_ticket.hpp"

namespace qelto_tools_lib::commands {

CommandResult create_ticket_command(CommandContext& ctx, const std::string& n2p,
                                    const std::string& problem,
                                    const std::optional<std::string>& wx,
                                    const std::optional<std::string>& mobile) {
  auto cookie = ctx.session.require_cookie();
  if (!cookie) return std::unexpected(cookie.error());

  const Settings& s = ctx.settings;
  const openai::AiConfig ai{s.ai_host, s.ai_api_key, s.ai_model, s.http_options()};
  auto outcome = qelto_service::create_ticket(ctx.service(), ai, *cookie, n2p, problem, wx, mobile);
  if (!outcome) return std::unexpected(outcome.error().message);

  // Only a code checked against the list page goes back as one: the page records what it gets.
  if (outcome->kind != qelto_service::TicketOutcome::Kind::Code) {
    return std::unexpected(outcome->text);
  }
  return Json(outcome->text);
}

}  // namespace qelto_tools_lib::commands
