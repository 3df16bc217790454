#pragma once

// A stored secret belongs to the address it was saved for: the database password to the
// server, port, role and database it was typed for, the AI key to the AI host. Neither the
// settings view's checks nor saving hand a stored secret to another address: the user types it
// again for the new one. A secret typed into the form is always used.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace qelto_tools_lib {

enum class SecretChange { Keep, Replace, Clear };
using SecretChanges = std::map<std::string, SecretChange, std::less<>>;

inline constexpr std::string_view DB_ADDRESS_CHANGED = "数据库地址已更改，请重新输入密码";
inline constexpr std::string_view AI_ADDRESS_CHANGED = "AI 地址已更改，请重新输入 API 密钥";

// The settings file's table of bindings: `[saved_for]` with one entry per secret in the file.
inline constexpr std::string_view SAVED_FOR_TABLE = "saved_for";

// Where the secret `key` goes with these settings, as text: for db_password
// "postgresql://USER@HOST:PORT/NAME" (user, host and name percent-encoded), for ai_api_key
// "https://HOST". Empty for any other key.
std::string secret_address(const Settings& s, std::string_view key);

// The address the stored secret `key` of `s` was saved for: its binding, or, when it has none
// (saved before bindings were kept, or installed directly), the address `s` names.
std::string bound_address(const Settings& s, std::string_view key);

// After start-up has read everything: a secret set by the environment belongs to the address in
// force; a stored one without a binding too; an unset one has none.
void bind_secrets_at_start(Settings& s);

// Whether the form would send the stored secret `key` elsewhere: `stored` is what is configured
// (with the stored secret and its binding), `form` the settings the form asks for, `changes`
// what the form does to each secret. Gives the text that asks for the secret again, or nothing
// when the secret is typed, cleared, unset, or its address is unchanged.
std::optional<std::string_view> refused_secret(const Settings& stored, const Settings& form,
                                               const SecretChanges& changes, std::string_view key);

}  // namespace qelto_tools_lib
