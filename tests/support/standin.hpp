#pragma once

// A stand-in for the remote work-order service and the AI chat-completion endpoint, served over
// real HTTP and HTTPS on loopback ports. Tests create one per fixture; the qelto_standin program
// runs one for the demo and the whole-window tests.
//
// The client reaches it by host name through connect-to entries (connect_to()), with the test CA
// (ca_file()) trusted. Every request is recorded; faults can be queued per path. It counts the
// TCP connections and TLS handshakes it accepts, keeps a connection open for further requests
// (up to 1000 of them, idle up to one second) and can be told to close every connection once its
// answer is out.
//
// Service pages (all on both schemes; the client uses http for the dashboard and the lookup,
// https for the rest):
//   POST /user/ajax_login                form username, password -> {"msg":"登录成功"} and
//                                        "Set-Cookie: PHPSESSID=…; path=/; HttpOnly", or
//                                        {"msg":"用户名或密码错误"}
//   GET  /user/login                     the login page (where admin pages send a client without
//                                        a session)
//   GET  /admin/dashboard                <span class="username">display name</span>
//   GET  /admin/eqelto/n2nip?n2nip=&cinemacode=C   the edit link of cinema C, absolute:
//                                        http://HOST/admin/eqelto/edit?id=PLATFORM_ID
//   GET  /admin/eqelto/edit?id=P         the "QELTO配置" link, absolute:
//                                        http://HOST/admin/eqelto/qelto_config?id=P
//   GET  /admin/eqelto/qelto_config?id=P <input name="token" value="TOKEN">
//   GET  /cinema/workorder?token=T       sets the cinema cookie "cinema_session"
//   GET  /cinema/workorder               the cinema's work-order list, newest first, each with a
//                                        detail link "/cinema/workorder/detail?id=N"
//   POST /cinema/workorder/ajax_create   with the cinema cookie: {"msg":"提交成功"}
//   POST /admin/workorder/ajax_update    act confirm_feedback / close_workorder, id
//   POST /edge/v1/chat/completions       the AI endpoint (any host; the client uses ai.qelto.test)
// Admin pages without a session redirect to /user/login; the ajax endpoints answer a JSON
// refusal instead.
//
// Control endpoints for the qelto_standin program (loopback only, plain HTTP):
//   POST /__control/fault   {"path": "...", "fault": {...}} (fields as in Fault)
//   POST /__control/ai      {"answer": "no_choices" | "unauthorized" | ...}
//   GET  /__control/requests  the recorded requests as JSON;  POST /__control/clear
//   GET  /__control/work_orders;  POST /__control/forget_sessions
//   POST /__control/release  lets every held request (Fault::hold) answer

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qelto::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Account {
  std::string username;
  std::string password;
  std::string display_name;  // written into the dashboard HTML-escaped
};

struct Cinema {
  std::string code;         // the cinema code the user types
  std::string platform_id;  // id in the admin links
  std::string token;        // the cinema's access token on its configuration page
};

struct WorkOrder {
  std::string id;
  std::string cinema_code;
  Pairs form;  // the create form as received
  bool fed_back = false;
  std::string feedback_message;
  bool closed = false;
};

// One misbehaviour, used for the next request to a path. Unset fields keep the normal answer.
struct Fault {
  // Answer with this status.
  int status = 0;
  // Answer with this body instead of the page's own, of this content type.
  std::optional<std::string> body{};
  std::string content_type = "text/html; charset=utf-8";
  // Redirect here (status 302 unless `status` is set).
  std::optional<std::string> location{};
  // First go through this many redirects on /__hop/…; the last one leads to `location`, or back
  // to the requested URL, which then gets the normal answer. The hops answer `hop_status`
  // (307 keeps a POST a POST).
  int redirect_hops = 0;
  int hop_status = 302;
  // Replaces the answer's Set-Cookie headers (an empty list removes them).
  std::optional<std::vector<std::string>> set_cookies{};
  // Appended to the answer as they are.
  Pairs extra_headers{};
  // Send the headers and part of the body, then close the connection.
  bool drop_body = false;
  // After the headers, wait this long before the body.
  int stall_ms = 0;
  // Wait this long before answering at all.
  int delay_ms = 0;
  // Wait before answering until release_held() (the request is recorded by then), so that a
  // test can look at the client while the request is under way for as long as it needs.
  bool hold = false;
  // Forget every session before answering, as a service does whose sessions time out.
  bool end_sessions = false;
  // Close the connection without any answer once the request has been read.
  bool hang_up = false;
  // Answer 200 with a body of this many bytes ("x"), made while it is sent, with its length
  // announced; the stand-in stops when the client goes away.
  std::uint64_t stream_bytes = 0;
  // Only a request whose form holds each of these fields with this value takes the fault; others
  // pass it by (it stays queued for a later request that matches).
  Pairs when_form{};
};

enum class AiAnswer {
  normal,        // the first "detail?id=N" of the user message, as the content
  no_choices,    // "choices": []
  unauthorized,  // 401 with a JSON error body
  html_page,     // 200 with an HTML page
  malformed,     // 200 with broken JSON
  no_role,       // a message without "role"
  null_content,  // "content": null
  two_choices,   // the id first, then another choice
};

struct RecordedRequest {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string host;  // Host header
  std::string path;
  std::string query;   // raw, without "?"
  std::string target;  // path and query as sent
  Pairs headers;       // names in lower case
  Pairs cookies;       // from every Cookie header, in order
  Pairs form;          // an application/x-www-form-urlencoded body, decoded, in order
  std::string body;    // raw

  std::size_t header_count(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
};

// What the servers accepted since the stand-in started.
struct ConnectionCounts {
  std::size_t http = 0;            // TCP connections to the HTTP server
  std::size_t https = 0;           // TCP connections to the HTTPS server
  std::size_t tls_handshakes = 0;  // TLS handshakes completed by the HTTPS server
  std::size_t tls_resumed = 0;     // of those, the ones that resumed an earlier session

  friend bool operator==(const ConnectionCounts&, const ConnectionCounts&) = default;
  ConnectionCounts operator-(const ConnectionCounts& earlier) const {
    return {http - earlier.http, https - earlier.https, tls_handshakes - earlier.tls_handshakes,
            tls_resumed - earlier.tls_resumed};
  }
};

struct StandinConfig {
  std::string service_host = "qelto.test";  // the host in the absolute links the pages carry
  std::string ai_api_key = "test-ai-key-0123456789abcdefghijklmnopqrs";
  std::vector<Account> accounts = {{"alice", "alice-pass", "Alice 管理员"}};
  std::vector<Cinema> cinemas = {{"33010101", "501", "tok501a9f3"}};
  std::string bind_address = "127.0.0.1";
  int http_port = 0;      // 0: a free port
  int https_port = 0;     // 0: a free port
  std::string cert_file;  // empty: the committed test certificate
  std::string key_file;
  std::uint64_t first_work_order_id = 12345;
  bool control_endpoints = false;  // serve /__control/… (the program turns them on)
};

class Standin {
 public:
  // Starts both servers; throws std::runtime_error when a port cannot be bound.
  explicit Standin(StandinConfig config = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const StandinConfig& config() const { return config_; }

  // "qelto.test:80:127.0.0.1:PORT", "qelto.test:443:…", "ai.qelto.test:443:…".
  std::vector<std::string> connect_to(std::string_view ai_host = "ai.qelto.test") const;
  static std::string ca_file();        // the test CA that signed the server certificate
  static std::string wrong_ca_file();  // an unrelated CA

  void queue_fault(std::string path, Fault fault);
  void queue_ai_answer(AiAnswer answer);

  // A signed-in session for an account, as login would have stored it:
  // "PHPSESSID=…; path=/; HttpOnly".
  std::string session_cookie(std::string_view username);
  // A work order of a cinema, as if created through the cinema side; returns its id.
  std::string add_work_order(std::string_view cinema_code, std::string_view describe);

  // Every session ends, as when they time out: admin pages send the client to the login page and
  // the ajax endpoints refuse it.
  void forget_sessions();
  ConnectionCounts connections() const;
  // On: every answer is followed at once by the end of its connection, without a
  // "Connection: close" to announce it, as a server with a very short keep-alive time does.
  void close_idle_connections(bool on);
  // On: the HTTP server answers every request (recorded first) with a 301 to the same address
  // over HTTPS, as a service does that is served only over HTTPS.
  void redirect_plain_http(bool on);
  // On: every later request to this path (on either scheme) is read, recorded and then met by
  // the end of its connection without any answer, as from a service whose endpoint is down.
  void hang_up_on(std::string path, bool on = true);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Every request held by a Fault::hold goes on to its answer.
  void release_held();
  std::vector<WorkOrder> work_orders() const;
  std::optional<WorkOrder> work_order(std::string_view id) const;
  // Body bytes of stream_bytes answers handed to the connection so far.
  std::uint64_t bytes_streamed() const;

 private:
  void handle(const std::string& scheme, const httplib::Request& req, httplib::Response& res);
  void route(const RecordedRequest& rec, httplib::Response& res);
  void control(const RecordedRequest& rec, httplib::Response& res);
  void apply_delivery(const Fault& fault, httplib::Response& res);
  void close_after_answer(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> next_fault(const RecordedRequest& rec);
  std::string new_id();
  const Account* session_account(const RecordedRequest& rec) const;
  const Cinema* cinema_session(const RecordedRequest& rec) const;
  const Cinema* find_cinema_by_code(std::string_view code) const;
  const Cinema* find_cinema_by_id(std::string_view id) const;
  const Cinema* find_cinema_by_token(std::string_view token) const;
  std::string list_page(const Cinema& cinema) const;
  void ai_answer(const RecordedRequest& rec, httplib::Response& res);
  void wait_or_stop(int ms);
  void hold_until_released();

  StandinConfig config_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<httplib::Server> https_;
  std::thread http_thread_;
  std::thread https_thread_;
  int http_port_ = 0;
  int https_port_ = 0;

  // Written by the servers' threads and TLS callbacks, read by the tests at any time.
  struct Counters {
    std::atomic<std::size_t> http{0};
    std::atomic<std::size_t> https{0};
    std::atomic<std::size_t> tls_handshakes{0};
    std::atomic<std::size_t> tls_resumed{0};
  };
  Counters counters_;
  std::atomic<bool> close_idle_{false};
  std::atomic<bool> redirect_plain_http_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;  // how many times release_held() ran
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::deque<Fault>, std::less<>> faults_;
  std::vector<std::string> hang_up_paths_;
  std::deque<AiAnswer> ai_answers_;
  std::map<std::string, std::string, std::less<>> sessions_;         // PHPSESSID -> username
  std::map<std::string, std::string, std::less<>> cinema_sessions_;  // cinema_session -> code
  struct Hop {
    int left = 0;
    int status = 302;
    std::string final_location;
  };
  std::map<std::string, Hop, std::less<>> hops_;
  std::vector<WorkOrder> work_orders_;
  std::uint64_t next_work_order_id_ = 0;
  std::uint64_t id_counter_ = 0;
  std::atomic<std::uint64_t> bytes_streamed_ = 0;
};

// Fault and AiAnswer from the JSON the control endpoint takes.
Fault fault_from_json(const nlohmann::json& j);
std::optional<AiAnswer> ai_answer_from_name(std::string_view name);

}  // namespace qelto::test
