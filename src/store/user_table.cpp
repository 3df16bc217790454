#include <fmt/format.h>

#include <cstdint>

#include "store/pg.hpp"

namespace qelto_tools_lib::store {

// For example, a"b becomes "a""b". The reserve covers the two outer quotes only; the string grows
// by itself for doubled ones.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

bool user_name_fits_table(std::string_view user) {
  // size() counts bytes, not characters: 21 Chinese characters of 3 bytes in UTF-8 just fit, 22
  // need 66 bytes and do not.
  return user.size() <= MAX_TABLE_NAME_BYTES;
}

std::string user_table(std::string_view user) {
  return "public." + quote_identifier(user);
}

std::expected<bool, std::string> table_exists(Connection& c, std::string_view user) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  auto r = c.impl().exec(
      "SELECT EXISTS (SELECT 1 FROM pg_tables WHERE schemaname = 'public' AND tablename = $1)",
      {user});
  if (!r) return std::unexpected(std::move(r.error()));
  if (PQntuples(r->get()) != 1 || PQnfields(r->get()) != 1) {
    return std::unexpected("the table check returned an unexpected result");
  }
  // PostgreSQL writes a boolean as "t" or "f" in text form.
  return field(r->get(), 0, 0) == "t";
}

std::string time_index_name(std::string_view user) {
  constexpr std::string_view SUFFIX = "_time_idx";
  if (user.size() + SUFFIX.size() <= MAX_TABLE_NAME_BYTES) {
    return fmt::format("{}{}", user, SUFFIX);
  }
  // 32-bit FNV-1a of the whole name, as 8 hex digits.
  std::uint32_t hash = 2166136261u;
  for (char ch : user) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= 16777619u;
  }
  const std::string tail = fmt::format("_{:08x}{}", hash, SUFFIX);
  std::size_t keep = MAX_TABLE_NAME_BYTES - tail.size();
  // Never half a character: back up over UTF-8 continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(user[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}", user.substr(0, keep), tail);
}

namespace {

std::string create_time_index_sql(std::string_view user) {
  return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (time)",
                     quote_identifier(time_index_name(user)), user_table(user));
}

}  // namespace

std::expected<void, std::string> create_user_table(Connection& c, std::string_view user) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  // Both statements in one simple query: one transaction.
  auto r =
      c.impl().exec_simple(fmt::format("CREATE TABLE {} ("
                                       "id serial PRIMARY KEY, "
                                       "code varchar(255), "
                                       "time timestamp without time zone, "
                                       "n2n varchar(255), "
                                       "q text, "
                                       "a text, "
                                       "isfeedback integer DEFAULT 0, "
                                       "isclose integer DEFAULT 0); {}",
                                       user_table(user), create_time_index_sql(user)));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, std::string> ensure_time_index(Connection& c, std::string_view user) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  auto r = c.impl().exec(create_time_index_sql(user));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace qelto_tools_lib::store
