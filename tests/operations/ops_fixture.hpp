#pragma once

// Shared set-up of the feedback and close command tests: a signed-in user with a fresh table,
// rows written at chosen times, the update requests the stand-in received, and a watch on the
// batch pauses (which then take no time).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/operations.hpp"
#include "store/store.hpp"
#include "support/app_env.hpp"

namespace qelto_ops_test {

using qelto_test::PgAdmin;
using qelto_tools_lib::Json;

inline constexpr const char* UPDATE_PATH = "/admin/workorder/ajax_update";

// Times as SQL expressions on the server's clock, on the Asia/Shanghai wall clock.
inline const std::string TODAY_START = "date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai')";
inline const std::string TODAY = TODAY_START + " + interval '1 minute'";
inline const std::string YESTERDAY = TODAY_START + " - interval '1 minute'";

// What the batch pauses saw: for each pause, how many update requests the stand-in had received
// by then. `on_pause`, when set, runs at each pause with its index.
struct PauseWatch {
  std::mutex m;
  const qelto::test::Standin* standin = nullptr;
  std::vector<std::size_t> seen;
  std::function<void(std::size_t)> on_pause;
};
inline PauseWatch WATCH;

inline void watched_pause(std::chrono::milliseconds d,
                          const qelto_tools_lib::commands::BatchCancel&) {
  EXPECT_EQ(d, std::chrono::milliseconds(200));
  std::function<void(std::size_t)> hook;
  std::size_t index = 0;
  {
    std::lock_guard lock(WATCH.m);
    index = WATCH.seen.size();
    WATCH.seen.push_back(WATCH.standin ? WATCH.standin->requests_to(UPDATE_PATH).size() : 0);
    hook = WATCH.on_pause;
  }
  if (hook) hook(index);
}

class OpsTest : public qelto_test::AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    user_ = unique_user("ops");
    auto c = open_store();
    ASSERT_TRUE(c) << c.error();
    auto made = qelto_tools_lib::store::create_user_table(*c, user_);
    ASSERT_TRUE(made) << made.error();
    cookie_ = standin_->session_cookie("alice");
    {
      std::lock_guard lock(WATCH.m);
      WATCH.standin = standin_.get();
      WATCH.seen.clear();
      WATCH.on_pause = nullptr;
    }
    ctx().runs.pause = watched_pause;
  }
  void TearDown() override {
    {
      std::lock_guard lock(WATCH.m);
      WATCH.standin = nullptr;
      WATCH.on_pause = nullptr;
    }
    AppEnv::TearDown();
  }

  void sign_in() { signed_in_as(user_, cookie_); }

  // One row written straight into the table.
  void put(const std::string& code, PgAdmin::Value a = "处理完成", int isfeedback = 0,
           int isclose = 0, const std::string& time_sql = TODAY) {
    put_row(user_, code, a, isfeedback, isclose, time_sql);
  }
  void put_row(const std::string& user, const PgAdmin::Value& code, const PgAdmin::Value& a,
               int isfeedback, int isclose, const std::string& time_sql = TODAY) {
    admin_->exec("INSERT INTO " + admin_->ident(user) +
                     " (code, time, n2n, q, a, isfeedback, isclose) VALUES ($1, " + time_sql +
                     ", '33010101', '无法出票', $2, $3, $4)",
                 {code, a, std::to_string(isfeedback), std::to_string(isclose)});
  }

  // "isfeedback/isclose" of every row with this code, in insertion order, comma-separated.
  std::string flags(const std::string& code) {
    std::string out;
    for (const auto& row : admin_->query("SELECT isfeedback || '/' || isclose FROM " +
                                             admin_->ident(user_) + " WHERE code = $1 ORDER BY id",
                                         {code})) {
      if (!out.empty()) out += ",";
      out += row[0].value_or("NULL");
    }
    return out;
  }

  // Every update of the user's table fails from now on (the handling-text read still works).
  void refuse_updates() {
    const std::string fn = admin_->ident(user_ + "_refuse");
    admin_->exec("CREATE OR REPLACE FUNCTION " + fn +
                 "() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE EXCEPTION 'updates are refused'; END$$");
    admin_->exec("CREATE TRIGGER refuse BEFORE UPDATE ON " + admin_->ident(user_) +
                 " FOR EACH STATEMENT EXECUTE FUNCTION " + fn + "()");
  }

  // The update requests the stand-in received, in order: "feedback {id} {message}" or
  // "close {id}".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->requests_to(UPDATE_PATH)) {
      const std::string act = r.form_value("act").value_or("?");
      const std::string id = r.form_value("id").value_or("?");
      if (act == "confirm_feedback") {
        out.push_back("feedback " + id + " " + r.form_value("message").value_or("?"));
      } else {
        out.push_back(act == "close_workorder" ? "close " + id : act + " " + id);
      }
    }
    return out;
  }

  std::vector<std::size_t> pauses() {
    std::lock_guard lock(WATCH.m);
    return WATCH.seen;
  }

  // Settings that reach the stand-in and the cluster except for one part.
  void store_unreachable() {
    auto s = settings_for_standin();
    s.db_port = qelto_test::unused_port();
    install(s);
  }
  // The update endpoint gives no answer at all; the dashboard that the session check reads
  // still answers.
  void service_unreachable() { standin_->hang_up_on(UPDATE_PATH); }

  static Json gdid(const std::string& code) { return Json{{"gdid", code}}; }
  static Json gdids(const std::vector<std::string>& codes) { return Json{{"gdids", Json(codes)}}; }

  std::string user_;
  std::string cookie_;  // alice's session at the stand-in, as login stores it
};

// The value of a successful call, or the error text marked as such.
inline std::string outcome(const qelto_tools_lib::CommandResult& r) {
  if (!r) return "error: " + r.error();
  return r->is_string() ? r->get<std::string>() : r->dump();
}

}  // namespace qelto_ops_test
