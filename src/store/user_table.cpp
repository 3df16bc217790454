/*
 * Maps a user name to the table that belongs to it, looks that table up and creates it. The name
 * takes two forms: table_exists binds it as a plain string to compare with the catalogue, while
 * create_user_table writes it into the statement as a quoted identifier, because SQL takes no
 * parameter in that place. Both check the length before they use the connection.
 */
#include <fmt/format.h>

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

std::expected<void, std::string> create_user_table(Connection& c, std::string_view user) {
  if (!user_name_fits_table(user)) return std::unexpected(std::string(USER_NAME_TOO_LONG));
  // There is no IF NOT EXISTS, so a table that is already there comes back as an error.
  auto r =
      c.impl().exec_simple(fmt::format("CREATE TABLE {} ("
                                       "id serial PRIMARY KEY, "
                                       "code varchar(255), "
                                       "time timestamp without time zone, "
                                       "n2n varchar(255), "
                                       "q text, "
                                       "a text, "
                                       "isfeedback integer DEFAULT 0, "
                                       "isclose integer DEFAULT 0)",
                                       user_table(user)));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace qelto_tools_lib::store
