#include "commands/commands.hpp"
#include "commands/service_url.hpp"
#include "http/http.hpp"
#include "qelto_service/qelto_service.hpp"
#include "session/session.hpp"
#include "store/store.hpp"

namespace qelto_tools_lib::commands {

namespace {

// Only a value of visible ASCII and tabs is kept as the session cookie.
bool usable_cookie(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

constexpr std::string_view NOT_CONFIGURED = "尚未配置服务器，请先打开设置";

Json login_response(bool success, const std::string& message) {
  Json r = Json::object();
  r["success"] = success;
  r["message"] = message;
  return r;
}

}  // namespace

CommandResult login(const std::string& username, const std::string& password) {
  // A first start: the user has yet to say where the service and the store are.
  if (!settings().configured()) {
    return std::unexpected(std::string(NOT_CONFIGURED));
  }
  // A name whose table PostgreSQL would cut short is refused before the password goes anywhere.
  if (!store::user_name_fits_table(username)) {
    return std::unexpected(std::string(store::USER_NAME_TOO_LONG));
  }
  auto url = service_url("https", "/user/ajax_login");
  if (!url) return std::unexpected("API请求失败: " + url.error().message);
  auto client = http::Client::create(settings().http_options(), /*cookie_jar=*/true);
  if (!client) return std::unexpected("API请求失败: " + client.error().message);

  auto answer = client->post_form(*url, {{"username", username}, {"password", password}});
  if (!answer) return std::unexpected("API请求失败: " + answer.error().message);

  if (answer->status < 200 || answer->status > 299) {
    const std::string body =
        answer->body_error ? std::string("无法读取API错误响应") : http::decode_text(*answer);
    return std::unexpected("API请求返回错误状态: " + body);
  }

  // Kept before the verdict is read: a refused login still replaces the cookie.
  if (auto cookie = answer->header("set-cookie"); cookie && usable_cookie(*cookie)) {
    COOKIE_STORAGE.replace(*cookie);
  }

  if (answer->body_error) return std::unexpected("解析API响应失败: " + answer->body_error->message);
  auto verdict = qelto_service::ApiResponse::parse(http::decode_text(*answer));
  if (!verdict) return std::unexpected("解析API响应失败: " + verdict.error());
  if (verdict->msg != "登录成功") return login_response(false, verdict->msg);

  USERNAME_STORAGE.replace(username);

  auto conn = store::open_store();
  if (!conn) return std::unexpected(conn.error());
  auto exists = store::table_exists(*conn, username);
  if (!exists) return std::unexpected("查询表是否存在时出错: " + exists.error());
  if (*exists) return login_response(true, "用户 " + username + " 登录成功");
  if (auto created = store::create_user_table(*conn, username); !created) {
    return std::unexpected("创建表时出错: " + created.error());
  }
  return login_response(true, "用户 " + username + " 的表已创建");
}

}  // namespace qelto_tools_lib::commands
