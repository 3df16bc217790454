#pragma once

// The pacing of the feedback and close commands, and their answers when they send nothing.

#include <chrono>
#include <string_view>

namespace qelto_tools_lib::commands {

// The wait before every item of a batch run (the first included, none after the last).
inline constexpr std::chrono::milliseconds BATCH_PAUSE{200};

// The answer of a feedback or close command while another one works on the same user's table
// (in this process, another window or another machine): nothing is sent.
inline constexpr std::string_view TABLE_BUSY = "另一个操作正在处理工单，请稍后再试";
// The answer of one that comes after the window was asked to end.
inline constexpr std::string_view ENDING = "程序正在退出，未发送";

// The names the page calls the batch commands by (the command table's), which their runs' events
// carry.
inline constexpr std::string_view FEEDBACK_SELECTED = "feedback_selected_workorders";
inline constexpr std::string_view CLOSE_SELECTED = "close_selected_workorders";
inline constexpr std::string_view FEEDBACK_TODAY = "feedback_today_workorders";
inline constexpr std::string_view CLOSE_TODAY = "close_today_workorders";
inline constexpr std::string_view FEEDBACK_AND_CLOSE_TODAY = "feedback_and_close_today_workorders";

}  // namespace qelto_tools_lib::commands
