#include "qelto_service/create_ticket.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "console/console.hpp"
#include "html_scraper/html_scraper.hpp"
#include "qelto_service/exchange.hpp"
#include "text/text.hpp"

namespace qelto_service {

namespace {

// Printed in progress lines where the cookie or the token would stand.
constexpr std::string_view MASK = "***";

// One whole line at a time, so lines of two concurrent calls never mix inside a line.
void progress(const std::string& line) {
  console::out(line);
}

using Page = std::expected<std::string, Error>;

// GET and read the whole body as UTF-8, whatever the status and the declared charset.
Page fetch_page(http::Client& client, const std::string& url) {
  auto answer = client.get(url);
  if (!answer) return std::unexpected(client_error(std::move(answer.error())));
  if (answer->body_error) return std::unexpected(client_error(std::move(*answer->body_error)));
  return text::decode_utf8_lossy(answer->body);
}

TicketOutcome failure(std::string text) {
  return {TicketOutcome::Kind::Failure, std::move(text)};
}

// What a scraper found on one of the walk's pages, or the Failure that ends the walk when it
// failed or found nothing; `what` names the thing looked for in the failure texts.
std::expected<std::string, TicketOutcome> found(html_scraper::ScrapeResult result,
                                                std::string_view what) {
  if (!result) {
    return std::unexpected(
        failure(fmt::format("查找{}时出错: {}", what, result.error().display())));
  }
  if (!*result) return std::unexpected(failure(fmt::format("没有找到{}", what)));
  return std::move(**result);
}

TicketOutcome created_without_code(std::string_view reason) {
  return {TicketOutcome::Kind::CreatedWithoutCode,
          std::string(CREATED_WITHOUT_CODE) + std::string(reason)};
}

// After the create: the code of the new work order, read off the list page by the AI and checked
// against the page's detail links.
TicketOutcome learn_code(http::Client& client, const openai::AiConfig& ai,
                         const std::string& token_url, const std::string& list_url) {
  if (auto visit = client.get(token_url); !visit) {
    return created_without_code(visit.error().message);
  }

  auto list_page = fetch_page(client, list_url);
  if (!list_page) return created_without_code(list_page.error().message);
  auto ids = html_scraper::find_detail_ids(*list_page);
  if (!ids) return created_without_code(ids.error().display());

  auto answer = openai::ask_openai(ai, *list_page, ASK_FOR_NEWEST_ID);
  if (!answer) return created_without_code(answer.error().message);
  if (*answer == openai::NO_RESPONSE) return created_without_code(*answer);
  std::string code(text::trim_unicode_whitespace(*answer));
  if (std::ranges::find(*ids, code) == ids->end()) {
    return {TicketOutcome::Kind::CreatedWithoutCode, std::string(CODE_NOT_LISTED) + code};
  }
  return {TicketOutcome::Kind::Code, std::move(code)};
}

}  // namespace

std::expected<TicketOutcome, Error> create_ticket(const ServiceConfig& service,
                                                  const openai::AiConfig& ai,
                                                  std::string_view cookie_text,
                                                  std::string_view n2n, std::string_view problem,
                                                  const std::optional<std::string>& wx,
                                                  const std::optional<std::string>& mobile) {
  if (wx) {
    progress(fmt::format("cookie={},n2n={},问题={}, 微信={}", MASK, n2n, problem, *wx));
  } else if (mobile) {
    progress(fmt::format("cookie={},n2n={},问题={}, 手机={}", MASK, n2n, problem, *mobile));
  }

  auto client = http::Client::create(service.http, /*cookie_jar=*/true);
  if (!client) return std::unexpected(client_error(std::move(client.error())));
  client->seed_session_cookies(cookie_text, service.host);
  progress("开始获取平台id");

  const std::string http_base = "http://" + service.host;
  const std::string https_base = "https://" + service.host;

  auto lookup = fetch_page(
      *client, http_base + "/admin/eqelto/n2nip?" +
                   http::form_urlencode({{"n2nip", ""}, {"cinemacode", std::string(n2n)}}));
  if (!lookup) return std::unexpected(lookup.error());
  progress("源码获取完成");

  auto edit_link = found(html_scraper::find_edit_link(*lookup), "编辑链接");
  if (!edit_link) return edit_link.error();
  progress("平台id" + *edit_link);
  auto edit_page = fetch_page(*client, *edit_link);
  if (!edit_page) return std::unexpected(edit_page.error());

  auto config_link = found(html_scraper::find_qelto_config_link(*edit_page), "QELTO配置链接");
  if (!config_link) return config_link.error();
  progress("qelto配置链接" + *config_link);
  auto config_page = fetch_page(*client, *config_link);
  if (!config_page) return std::unexpected(config_page.error());

  auto token = found(html_scraper::find_token(*config_page), "token");
  if (!token) return token.error();
  progress(fmt::format("token={}", MASK));

  // The token visit only matters for the cookies it sets; its page is not looked at.
  const std::string token_url = https_base + "/cinema/workorder?token=" + *token;
  if (auto visit = client->get(token_url); !visit) {
    return std::unexpected(client_error(std::move(visit.error())));
  }

  http::Fields form = {
      {"type", "99"}, {"describe", std::string(problem)}, {"input_file[]", ""}, {"visit_way", "1"}};
  if (wx) {
    form.emplace_back("contact_way", "wx");
    form.emplace_back("contact", *wx);
  } else if (mobile) {
    form.emplace_back("contact_way", "mobile");
    form.emplace_back("contact", *mobile);
  }
  auto created = client->post_form(https_base + "/cinema/workorder/ajax_create", form);
  if (!created) return std::unexpected(client_error(std::move(created.error())));
  if (created->body_error) return std::unexpected(client_error(std::move(*created->body_error)));
  std::string created_text = text::decode_utf8_lossy(created->body);
  auto verdict = ApiResponse::parse(created_text);
  if (!verdict || verdict->msg != "提交成功") return failure(std::move(created_text));

  return learn_code(*client, ai, token_url, https_base + "/cinema/workorder");
}

}  // namespace qelto_service
