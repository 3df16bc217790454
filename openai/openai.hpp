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

// Why a question got no answer. `message` is the text the user sees after the caller's prefix;
// it never holds the key.
struct Error {
  enum class Kind {
    Http,    // the HTTP client failed: not built, not sent, or the answer's body unreadable
    Status,  // the endpoint answered 4xx or 5xx (its body is not read)
    Decode,  // the answer is not of the chat-completions shape
  };
  std::string message;
  Kind kind = Kind::Http;
};

// The answer when the endpoint returns an empty "choices" list.
inline constexpr std::string_view NO_RESPONSE = "No response from AI.";

// Sends `instruction` as the system message and `content` as the user message, and returns the
// first choice's content unchanged. Fails with the HTTP client's text (Http), the status text
// naming the endpoint (Status), or "error decoding response body: " and what is wrong (Decode).
std::expected<std::string, Error> ask_openai(const AiConfig& config, std::string_view content,
                                             std::string_view instruction);

// The answer text of a chat-completions answer body: the first choice's content, or NO_RESPONSE
// for an empty "choices" list. The error says what is wrong (syntax, a missing member, a wrong
// type, a number out of range) without quoting the body. Used by ask_openai.
std::expected<std::string, std::string> decode_answer(std::string_view body);

}  // namespace openai
