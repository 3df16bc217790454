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
    Code,     // the AI's answer, exactly as returned
    Failure,  // a failure text: a scraping text, the service's create answer, or the AI's
              // "No response from AI."
  };
  Kind kind;
  std::string text;
};

inline constexpr std::string_view ASK_FOR_NEWEST_ID =
    "找到最新的一个工单所对应的详情按钮的url地址中id的值，只要告诉我对应的值就可以，不要说其他任何"
    "内容";

// Walks the service's pages the way a browser user would: the platform-id lookup, the cinema's
// edit page, its configuration page for the access token, the cinema-side pages with that token,
// the create call, and the cinema-side list, whose newest work order the AI reads. Progress lines
// go to standard output with the cookie and the token masked. Fails with the HTTP client's error
// (including every failure of the AI call).
std::expected<TicketOutcome, http::Error> create_ticket(
    const ServiceConfig& service, const openai::AiConfig& ai, std::string_view cookie_text,
    std::string_view n2n, std::string_view problem, const std::optional<std::string>& wx,
    const std::optional<std::string>& mobile);

}  // namespace qelto_service
