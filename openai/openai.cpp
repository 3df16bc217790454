#include "openai/openai.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace openai {
namespace {

using Json = nlohmann::json;

constexpr std::string_view ENDPOINT_PATH = "/edge/v1/chat/completions";

Error client_failure(http::Error error) {
  return Error{std::move(error.message), Error::Kind::Http};
}

// Compact UTF-8 JSON, keys in the order the endpoint documents: model, then the messages with
// the instruction first. Bytes that are not UTF-8 go out as U+FFFD instead of failing the call.
std::string request_body(std::string_view model, std::string_view content,
                         std::string_view instruction) {
  using Ordered = nlohmann::ordered_json;
  const Ordered request = {
      {"model", model},
      {"messages", Ordered::array({Ordered{{"role", "system"}, {"content", instruction}},
                                   Ordered{{"role", "user"}, {"content", content}}})},
  };
  return request.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// The member `key` of `object`, which must be present with the expected kind; the message names
// the path so a broken answer can be told apart from a missing one. It never quotes the body.
std::expected<const Json*, std::string> member(const Json& object, std::string_view key,
                                               Json::value_t kind, std::string_view path) {
  const auto it = object.find(key);
  if (it == object.end())
    return std::unexpected(fmt::format("missing field `{}` at {}", key, path));
  if (it->type() != kind) {
    const Json expected_kind(kind);
    return std::unexpected(fmt::format("invalid type: {}, expected {} at {}.{}", it->type_name(),
                                       expected_kind.type_name(), path, key));
  }
  return &*it;
}

}  // namespace

// ChatCompletionResponse { choices: [Choice { message: { role, content } }] }: every listed key is
// required in every choice, other keys are ignored. The answer is the first choice's content.
std::expected<std::string, std::string> decode_answer(std::string_view body) {
  Json document;
  // Every failure of the reader is a decoding failure of its own: a syntax error, and also a
  // number too large for a double ("1e999"), which the reader reports as out_of_range.
  try {
    document = Json::parse(body);
  } catch (const Json::parse_error& e) {
    return std::unexpected(fmt::format("not valid JSON (syntax error at byte {})", e.byte));
  } catch (const Json::out_of_range&) {
    return std::unexpected(std::string("not valid JSON (a number is out of range)"));
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("not valid JSON (error {})", e.id));
  }
  if (!document.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected object at the top level", document.type_name()));
  }
  const auto choices = member(document, "choices", Json::value_t::array, "the top level");
  if (!choices) return std::unexpected(choices.error());

  std::string answer;
  for (size_t i = 0; i < (*choices)->size(); ++i) {
    const Json& choice = (**choices)[i];
    const std::string path = fmt::format("choices[{}]", i);
    if (!choice.is_object()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected object at {}", choice.type_name(), path));
    }
    const auto message = member(choice, "message", Json::value_t::object, path);
    if (!message) return std::unexpected(message.error());
    const std::string message_path = path + ".message";
    if (auto role = member(**message, "role", Json::value_t::string, message_path); !role) {
      return std::unexpected(role.error());
    }
    const auto content = member(**message, "content", Json::value_t::string, message_path);
    if (!content) return std::unexpected(content.error());
    if (i == 0) answer = (*content)->get<std::string>();
  }
  if ((*choices)->empty()) return std::string(NO_RESPONSE);
  return answer;
}

std::expected<std::string, Error> ask_openai(const AiConfig& config, std::string_view content,
                                             std::string_view instruction) {
  // A fresh client per call: no cookie store, the HTTP layer's redirect limit, nothing kept.
  auto client = http::Client::create(config.http, false);
  if (!client) return std::unexpected(client_failure(std::move(client.error())));

  const std::string url = "https://" + config.host + std::string(ENDPOINT_PATH);
  const http::Headers headers = {
      {"Authorization", "Bearer " + config.api_key},
      {"content-type", "application/json"},
  };
  auto response = client->post(url, request_body(config.model, content, instruction), headers);
  if (!response) return std::unexpected(client_failure(std::move(response.error())));

  if (response->status >= 400 && response->status <= 599) {
    return std::unexpected(
        Error{http::status_error_text(response->status, response->url), Error::Kind::Status});
  }
  if (response->body_error)
    return std::unexpected(client_failure(std::move(*response->body_error)));

  auto answer = decode_answer(response->body);
  if (!answer) {
    return std::unexpected(
        Error{"error decoding response body: " + answer.error(), Error::Kind::Decode});
  }
  return std::move(*answer);
}

}  // namespace openai
