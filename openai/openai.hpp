#pragma once

// The AI chat-completion client: one question (a system instruction and a user content) to an
// endpoint in the OpenAI chat-completions format, one answer text back.

#include <expected>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace openai {

struct AiConfig {
  std::string host;     // requests go to "https://" + host + "/edge/v1/chat/completions"
  std::string api_key;  // sent as a bearer credential; never written anywhere else
  std::string model;
  http::Options http;
};

// The answer when the endpoint returns an empty "choices" list.
inline constexpr std::string_view NO_RESPONSE = "No response from AI.";

// Sends `instruction` as the system message and `content` as the user message, and returns the
// first choice's content unchanged. Fails with the HTTP client's error: sending, a 4xx/5xx status
// (the body is not read), reading, and decoding an answer that is not of the response shape.
std::expected<std::string, http::Error> ask_openai(const AiConfig& config, std::string_view content,
                                                   std::string_view instruction);

// The answer text of a chat-completions answer body: the first choice's content, or NO_RESPONSE
// for an empty "choices" list. The error says what is wrong (syntax, a missing member, a wrong
// type, a number out of range) without quoting the body. Used by ask_openai.
std::expected<std::string, std::string> decode_answer(std::string_view body);

}  // namespace openai
