/*
 * Reduces the settings that decide where a secret is sent to one string, and compares such strings
 * to tell whether a stored secret may go along with a form. Start-up fills saved_for for secrets
 * that have a value; the later check sets the form's address against that record. The comparison
 * is exact text, so changing how an address is built makes every recorded binding mismatch.
 */
#include "settings/secret_binding.hpp"

#include <fmt/format.h>

namespace qelto_tools_lib {

namespace {

constexpr std::string_view DB_PASSWORD = "db_password";
constexpr std::string_view AI_API_KEY = "ai_api_key";

// Every byte but unreserved ASCII as %XX: no two different texts give the same result, and the
// separators of the address cannot be forged by a value.
std::string percent_encoded(std::string_view text) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, so the shift and mask index HEX within 0 to 15 even for bytes from 0x80 up; '@'
    // (0x40) gives %40.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

const std::string& secret_value(const Settings& s, std::string_view key) {
  // Static, because the returned reference must outlive the call.
  static const std::string none;
  if (key == DB_PASSWORD) return s.db_password;
  if (key == AI_API_KEY) return s.ai_api_key;
  return none;
}

}  // namespace

std::string secret_address(const Settings& s, std::string_view key) {
  if (key == DB_PASSWORD) {
    return fmt::format("postgresql://{}@{}:{}/{}", percent_encoded(s.db_user),
                       percent_encoded(s.db_host), s.db_port, percent_encoded(s.db_name));
  }
  if (key == AI_API_KEY) return "https://" + percent_encoded(s.ai_host);
  return {};
}

std::string bound_address(const Settings& s, std::string_view key) {
  if (const auto it = s.saved_for.find(key); it != s.saved_for.end()) return it->second;
  return secret_address(s, key);
}

void bind_secrets_at_start(Settings& s) {
  for (const std::string_view key : {DB_PASSWORD, AI_API_KEY}) {
    if (secret_value(s, key).empty()) {
      if (const auto it = s.saved_for.find(key); it != s.saved_for.end()) s.saved_for.erase(it);
    } else if (s.source(key) == SettingSource::Environment || !s.saved_for.contains(key)) {
      // An environment value may sit beside a binding read for another value, so it is
      // overwritten; other stored secrets keep theirs even if the address differs.
      s.saved_for[std::string(key)] = secret_address(s, key);
    }
  }
}

std::optional<std::string_view> refused_secret(const Settings& stored, const Settings& form,
                                               const SecretChanges& changes, std::string_view key) {
  if (const auto it = changes.find(key); it != changes.end() && it->second != SecretChange::Keep) {
    return std::nullopt;
  }
  if (secret_value(stored, key).empty()) return std::nullopt;
  // Uses the binding, not the stored settings' address: a db_host edited in the file after saving
  // is refused even if the form leaves it alone.
  if (secret_address(form, key) == bound_address(stored, key)) return std::nullopt;
  return key == DB_PASSWORD ? DB_ADDRESS_CHANGED : AI_ADDRESS_CHANGED;
}

}  // namespace qelto_tools_lib
