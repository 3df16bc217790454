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

// Listing, searching and recording (workorders.cpp), creating on the service
// (create_ticket_command.cpp). Every listed work order carries its creation time ("time").
CommandResult get_workorders(CommandContext& ctx, const std::string& range);
// range "today", "month" or "custom" (from, to: "YYYY-MM-DD", both days included); `search`,
// trimmed, is found in the code, n2n, q or a of a row, in any case; empty finds every row.
// Errors: "未知的范围: {range}", "开始日期无效: {from}", "结束日期无效: {to}",
// "开始日期晚于结束日期", then those of get_workorders.
CommandResult search_workorders(CommandContext& ctx, const std::string& range,
                                const std::string& from, const std::string& to,
                                const std::string& search);
CommandResult insert_workorder(CommandContext& ctx, const std::string& code, const std::string& n2n,
                               const std::string& q, const std::string& a);
CommandResult create_ticket_command(CommandContext& ctx, const std::string& n2p,
                                    const std::string& problem,
                                    const std::optional<std::string>& wx,
                                    const std::optional<std::string>& mobile);

// The rows of `codes` written to a file the user picks (export_workorders.cpp): format "csv"
// or "xlsx". Answers the file's path, or null when the user cancelled the save dialog.
// Errors: "未知的导出格式: {format}", those of signing in and of the store, "导出失败: {reason}".
CommandResult export_workorders(CommandContext& ctx, const std::string& format,
                                const std::vector<std::string>& codes);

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
