#include "commands/commands.hpp"
#include "console/console.hpp"
#include "qelto_service/qelto_service.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands {

namespace {

constexpr std::string_view NOT_CONFIGURED = "尚未配置服务器，请先打开设置";

Json login_response(bool success, const std::string& message) {
  Json r = Json::object();
  r["success"] = success;
  r["message"] = message;
  return r;
}

}  // namespace

CommandResult login(CommandContext& ctx, const std::string& username, const std::string& password) {
  // A first start: the user has yet to say where the service and the store are.
  if (!ctx.settings.configured()) {
    return std::unexpected(std::string(NOT_CONFIGURED));
  }
  // A name whose table PostgreSQL would cut short is refused before the password goes anywhere.
  if (!store::user_name_fits_table(username)) {
    return std::unexpected(std::string(store::USER_NAME_TOO_LONG));
  }
  auto answer = qelto_service::login(ctx.service(), username, password);
  if (!answer) {
    if (answer.error().kind == qelto_service::Error::Kind::Status) {
      return std::unexpected("API请求返回错误状态: " + answer.error().message);
    }
    return std::unexpected("API请求失败: " + answer.error().message);
  }

  // Kept before the verdict is read: a refused login still replaces the cookie.
  if (answer->cookie) ctx.session.cookie.replace(*answer->cookie);

  if (!answer->verdict)
    return std::unexpected("解析API响应失败: " + answer->verdict.error().message);
  if (answer->verdict->msg != "登录成功") return login_response(false, answer->verdict->msg);

  ctx.session.user.replace(username);

  auto conn = store::open_store(ctx.settings);
  if (!conn) return std::unexpected(conn.error());
  auto exists = store::table_exists(*conn, username);
  if (!exists) return std::unexpected("查询表是否存在时出错: " + exists.error());
  if (*exists) {
    // A table from before the index gets it now. The index only makes listing faster: a role
    // that may not add it (the table is another's) still signs in.
    if (auto indexed = store::ensure_time_index(*conn, username); !indexed) {
      console::err("the time index of the work-order table could not be made: {}", indexed.error());
    }
    return login_response(true, "用户 " + username + " 登录成功");
  }
  if (auto created = store::create_user_table(*conn, username); !created) {
    return std::unexpected("创建表时出错: " + created.error());
  }
  return login_response(true, "用户 " + username + " 的表已创建");
}

}  // namespace qelto_tools_lib::commands
