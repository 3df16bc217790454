#pragma once

// Opening a new work order for a cinema on the service, and learning its code.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "openai/openai.hpp"
#include "qelto_service/qelto_service.hpp"

namespace qelto_service {

// What the walk ended with when the client itself did not fail.
struct TicketOutcome {
  enum class Kind {
    Code,     // the AI's answer trimmed of Unicode white space: one of the list page's ids
    Failure,  // nothing was created: a scraping text or the service's create answer
    CreatedWithoutCode,  // the service confirmed the create but the code could not be had:
                         // CREATED_WITHOUT_CODE + the reason, or CODE_NOT_LISTED + the answer
  };
  Kind kind;
  std::string text;
};

// The start of a CreatedWithoutCode text, so that the user does not create the work order again.
inline constexpr std::string_view CREATED_WITHOUT_CODE = "工单已创建，但未能获取工单ID: ";
inline constexpr std::string_view CODE_NOT_LISTED = "工单已创建，但AI返回的工单ID不在工单列表中: ";

inline constexpr std::string_view ASK_FOR_NEWEST_ID =
    "找到最新的一个工单所对应的详情按钮的url地址中id的值，只要告诉我对应的值就可以，不要说其他任何"
    "内容";

// Walks the service's pages the way a browser user would: the platform-id lookup, the cinema's
// edit page, its configuration page for the access token, the cinema-side pages with that token,
// the create call, and the cinema-side list, whose newest work order the AI reads. Progress lines
// go to standard output with the cookie and the token masked. Fails (Transport or Body, with the
// HTTP client's text) only before the service confirmed the create; every failure after it (the
// second token visit, the list page, its detail links, the AI call, an AI answer with no choice)
// is a CreatedWithoutCode, and so is an answer that is not among the list page's detail-link ids
// (html_scraper::find_detail_ids).
std::expected<TicketOutcome, Error> create_ticket(const ServiceConfig& service,
                                                  const openai::AiConfig& ai,
                                                  std::string_view cookie_text,
                                                  std::string_view n2n, std::string_view problem,
                                                  const std::optional<std::string>& wx,
                                                  const std::optional<std::string>& mobile);

}  // namespace qelto_service
