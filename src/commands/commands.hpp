#pragma once

// The commands of the bridge, one function each. Arguments arrive already extracted and typed.

#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"

namespace qelto_tools_lib::commands {

CommandResult login(const std::string& username, const std::string& password);
CommandResult get_dashboard_username();
CommandResult get_workorders(const std::string& range);
CommandResult insert_workorder(const std::string& code, const std::string& n2n,
                               const std::string& q, const std::string& a);
CommandResult create_ticket_command(const std::string& n2p, const std::string& massage_q,
                                    const std::optional<std::string>& wx,
                                    const std::optional<std::string>& mobile);
CommandResult feedback_workorder(const std::string& gdid);
CommandResult close_workorder(const std::string& gdid);
CommandResult feedback_selected_workorders(const std::vector<std::string>& gdids);
CommandResult close_selected_workorders(const std::vector<std::string>& gdids);
CommandResult feedback_today_workorders();
CommandResult close_today_workorders();
CommandResult feedback_and_close_today_workorders();
// Asks every batch run going on to stop before its next item; answers null at once.
CommandResult cancel_batch();
// The signed-in user's steps that an ended process left unrecorded (the journal): a list of
// {"gdid", "step"} (empty when nobody is signed in); and taking those of one code away.
CommandResult get_unfinished_workorders();
CommandResult dismiss_unfinished_workorder(const std::string& gdid);

// The settings view (settings_view.cpp). `values` holds the form's fields by key, `clear` the
// secrets to remove.
CommandResult get_settings();
CommandResult save_settings(const Json& values, const std::vector<std::string>& clear);
CommandResult check_service_connection(const Json& values, const std::vector<std::string>& clear);
CommandResult check_database_connection(const Json& values, const std::vector<std::string>& clear);
CommandResult check_ai_endpoint(const Json& values, const std::vector<std::string>& clear);
// Starts the program anew once what is under way has finished (leaving.cpp); while a batch runs
// the page is asked first ("exit-requested") and the answer is "asked".
CommandResult restart_app();
// Tests only: back to "nothing saved since start-up".
void forget_saved_settings_for_tests();

}  // namespace qelto_tools_lib::commands
