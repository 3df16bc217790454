#pragma once

// The commands of the bridge, one function each, over the context they work with. Arguments
// arrive already extracted and typed.

#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "commands/context.hpp"

namespace qelto_tools_lib::commands {

// Signing in (login.cpp) and the greeting (dashboard.cpp).
CommandResult login(CommandContext& ctx, const std::string& username, const std::string& password);
CommandResult get_dashboard_username(CommandContext& ctx);

// Listing and recording (workorders.cpp), creating on the service (create_ticket_command.cpp).
CommandResult get_workorders(CommandContext& ctx, const std::string& range);
CommandResult insert_workorder(CommandContext& ctx, const std::string& code, const std::string& n2n,
                               const std::string& q, const std::string& a);
CommandResult create_ticket_command(CommandContext& ctx, const std::string& n2p,
                                    const std::string& problem,
                                    const std::optional<std::string>& wx,
                                    const std::optional<std::string>& mobile);

// Feedback and close (operations.cpp).
CommandResult feedback_workorder(CommandContext& ctx, const std::string& gdid);
CommandResult close_workorder(CommandContext& ctx, const std::string& gdid);
CommandResult feedback_selected_workorders(CommandContext& ctx,
                                           const std::vector<std::string>& gdids);
CommandResult close_selected_workorders(CommandContext& ctx, const std::vector<std::string>& gdids);
CommandResult feedback_today_workorders(CommandContext& ctx);
CommandResult close_today_workorders(CommandContext& ctx);
CommandResult feedback_and_close_today_workorders(CommandContext& ctx);
// Asks every batch run going on to stop before its next item; answers null at once.
CommandResult cancel_batch(CommandContext& ctx);

// The signed-in user's steps that an ended process left unrecorded (the journal): a list of
// {"gdid", "step"} (empty when nobody is signed in); and taking those of one code away
// (unfinished.cpp).
CommandResult get_unfinished_workorders(CommandContext& ctx);
CommandResult dismiss_unfinished_workorder(CommandContext& ctx, const std::string& gdid);

// The settings view (settings_view.cpp). `values` holds the form's fields by key, `clear` the
// secrets to remove.
CommandResult get_settings(CommandContext& ctx);
CommandResult save_settings(CommandContext& ctx, const Json& values,
                            const std::vector<std::string>& clear);
CommandResult check_service_connection(CommandContext& ctx, const Json& values,
                                       const std::vector<std::string>& clear);
CommandResult check_database_connection(CommandContext& ctx, const Json& values,
                                        const std::vector<std::string>& clear);
CommandResult check_ai_endpoint(CommandContext& ctx, const Json& values,
                                const std::vector<std::string>& clear);

// Starts the program anew once what is under way has finished (leaving.cpp); while a batch runs
// the page is asked first ("exit-requested") and the answer is "asked".
CommandResult restart_app(CommandContext& ctx);

}  // namespace qelto_tools_lib::commands
