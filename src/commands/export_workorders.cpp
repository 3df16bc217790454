// export_workorders: chosen work orders written to a CSV file or an Excel workbook that the user
// places through the desktop's save dialog.

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "commands/commands.hpp"
#include "export/export.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands {

namespace {

constexpr std::string_view FILE_STEM = "工单导出";
constexpr const char* SHEET = "工单";

exports::Table to_table(std::vector<store::ExportRow> rows) {
  exports::Table t;
  t.header = {"工单ID", "影院编码", "问题描述", "处理结果", "创建时间", "已反馈", "已关闭"};
  t.widths = {16, 12, 60, 60, 20, 8, 8};
  t.rows.reserve(rows.size());
  auto yes_no = [](bool v) { return std::string(v ? "是" : "否"); };
  for (auto& r : rows) {
    t.rows.push_back({std::move(r.code), std::move(r.n2n).value_or(""), std::move(r.q).value_or(""),
                      std::move(r.a).value_or(""), std::move(r.time).value_or(""),
                      yes_no(r.fed_back), yes_no(r.closed)});
  }
  return t;
}

}  // namespace

CommandResult export_workorders(CommandContext& ctx, const std::string& format,
                                const std::vector<std::string>& codes) {
  const auto kind = exports::format_named(format);
  if (!kind) return std::unexpected(fmt::format("未知的导出格式: {}", format));
  auto user = ctx.session.require_user();
  if (!user) return std::unexpected(user.error());
  // Before the dialog: the user is not asked for a place to save what cannot be written.
  if (auto ready = exports::can_write(*kind); !ready) {
    return std::unexpected(fmt::format("导出失败: {}", ready.error()));
  }

  std::vector<store::ExportRow> rows;
  {
    // Let go of before the dialog, which waits for the user.
    auto conn = store::open_store(ctx.settings);
    if (!conn) return std::unexpected(conn.error());
    auto read = store::read_work_orders_by_code(*conn, *user, codes);
    if (!read) return std::unexpected(fmt::format("导出失败: 读取工单失败: {}", read.error()));
    rows = std::move(*read);
  }

  if (!ctx.desktop.choose_save_path) {
    return std::unexpected(std::string("导出失败: 没有可用的保存对话框"));
  }
  const auto path = ctx.desktop.choose_save_path(
      exports::dated_file_name(FILE_STEM, *kind, std::chrono::system_clock::now()));
  if (!path) return Json(nullptr);
  if (path->empty()) return std::unexpected(std::string("导出失败: 没有选择保存位置"));

  const exports::Table table = to_table(std::move(rows));
  auto written = *kind == exports::Format::Csv ? exports::write_csv(*path, table)
                                               : exports::write_xlsx(*path, table, SHEET);
  if (!written) return std::unexpected(fmt::format("导出失败: {}", written.error()));
  return Json(*path);
}

}  // namespace qelto_tools_lib::commands
