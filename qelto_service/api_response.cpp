#include <nlohmann/json.hpp>

#include "qelto_service/qelto_service.hpp"

namespace qelto_service {

std::expected<ApiResponse, std::string> ApiResponse::parse(std::string_view text) {
  using nlohmann::json;
  // Two "msg" members make the answer refused. JSON readers disagree on which of two equal
  // members counts (this parser keeps the last, many others the first), so an answer holding
  // both a refusal and "登录成功" means what the reader happens to pick; the service never sends
  // one, and taking either would let a garbled or tampered answer pass as a verdict. The parser
  // keeps only the last, so the top-level "msg" keys are counted as they are read.
  int msg_keys = 0;
  const json::parser_callback_t count_msg = [&msg_keys](int depth, json::parse_event_t event,
                                                        json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed == "msg") ++msg_keys;
    return true;
  };
  json value;
  try {
    value = json::parse(text, count_msg);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  if (msg_keys > 1) return std::unexpected(std::string("duplicate field `msg`"));
  const auto msg = value.find("msg");
  if (msg == value.end()) return std::unexpected(std::string("missing field `msg`"));
  if (!msg->is_string()) {
    return std::unexpected(std::string("invalid type for `msg`: expected a string, found ") +
                           msg->type_name());
  }
  return ApiResponse{msg->get<std::string>()};
}

}  // namespace qelto_service
