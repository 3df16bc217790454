#include "support/standin.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace qelto::test {

namespace {

using nlohmann::json;

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Folds ASCII letters only, whatever the locale, so bytes of UTF-8 text pass through unchanged.
// Header names are stored in this form and looked up in it.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Strips spaces and tabs, not line breaks. The result is a view into the caller's text and lives
// no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty parts and returns at least one: "" gives one empty part, and "/__hop/ab/2" gives "",
// "__hop", "ab" and "2". The leading empty part is why the hop code expects four. The parts are
// views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a space and %XX to a byte, so "a%2Bb+c" becomes "a+b c". A "%" without two hex
// digits after it, as in "%zz" or a trailing "%4", is kept as it stands instead of failing the
// request.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps order and duplicates. The text is split before it is decoded, so an encoded "&" or "="
// stays inside its value. "a=1&&b&c=x=y" gives a=1, b with an empty value, and c="x=y", as only
// the first "=" separates.
Pairs parse_form(std::string_view s) {
  Pairs out;
  if (s.empty()) return out;
  for (std::string_view part : split(s, '&')) {
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(part), "");
    } else {
      out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
  }
  return out;
}

// The first pair of that name wins when there are several. An empty value is still a find, which
// callers can tell from std::nullopt for a missing name.
std::optional<std::string> find(const Pairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Covers both kinds of quote as well as the angle brackets, because the pages put the result into
// attribute values as well as into text.
std::string html_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Inserts title and body as they are. The body is markup, so callers must pass any data in it
// through html_escape first.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>{}</title>\n</head>\n<body>\n{}\n</body>\n</html>\n",
      title, body);
}

void send_json(httplib::Response& res, const json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(), std::string(kJson));
}

void send_html(httplib::Response& res, const std::string& html, int status = 200) {
  res.status = status;
  res.set_content(html, std::string(kHtml));
}

std::string fixture(std::string_view name) {
  return fmt::format("{}/tls/{}", QELTO_TEST_FIXTURES, name);
}

// One engine per thread: handlers run on many worker threads at once, and a shared engine would
// need a lock around each draw.
std::mt19937_64& rng() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Gives `n` hex digits, not bytes. The mask keeps the index within 0 to 15, the digits of the
// table.
std::string random_hex(std::size_t n) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += HEX[rng()() & 0xF];
  return out;
}

// Headers, cookies and form fields are lists of pairs, which become arrays of two-element arrays
// and not objects. That way repeated names and the order they came in survive the trip to a reader
// of the control endpoint.
json record_json(const RecordedRequest& r) {
  return json{{"scheme", r.scheme},   {"method", r.method},   {"host", r.host},
              {"path", r.path},       {"query", r.query},     {"target", r.target},
              {"headers", r.headers}, {"cookies", r.cookies}, {"form", r.form},
              {"body", r.body}};
}

json work_order_json(const WorkOrder& w) {
  return json{{"id", w.id},
              {"cinema_code", w.cinema_code},
              {"form", w.form},
              {"fed_back", w.fed_back},
              {"feedback_message", w.feedback_message},
              {"closed", w.closed}};
}

// Copies a request into a form that outlives the connection. The target is kept whole and also cut
// at the first "?": "/a?b=1" gives path "/a" and query "b=1". Path and query stay undecoded here;
// route() parses the query when it needs it.
RecordedRequest record(const std::string& scheme, const httplib::Request& req) {
  RecordedRequest r;
  r.scheme = scheme;
  r.method = req.method;
  r.target = req.target;
  const std::size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.host = req.get_header_value("Host");
  for (const auto& [name, value] : req.headers) {
    // cpp-httplib files the peer's addresses among the headers; they were never sent.
    const std::string key = lower(name);
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
        key == "local_port") {
      continue;
    }
    r.headers.emplace_back(key, value);
    // The cookie header stays in the header list and is also taken apart: "a=1; b" gives a="1" and
    // then "b" under an empty name. Cookie names keep their case, unlike header names.
    if (lower(name) != "cookie") continue;
    for (std::string_view part : split(value, ';')) {
      part = trim(part);
      if (part.empty()) continue;
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        r.cookies.emplace_back("", std::string(part));
      } else {
        r.cookies.emplace_back(std::string(trim(part.substr(0, eq))),
                               std::string(trim(part.substr(eq + 1))));
      }
    }
  }
  r.body = req.body;
  // Tests for a prefix, so a charset parameter after the media type does no harm. For any other
  // type the form stays empty and the data is found in `body` alone.
  if (lower(req.get_header_value("Content-Type"))
          .starts_with("application/x-www-form-urlencoded")) {
    r.form = parse_form(req.body);
  }
  return r;
}

// The servers' task queue, counting connections: the listener hands each connection it accepts
// to the queue as one task. It holds the library's own pool rather than deriving from it (newer
// cpp-httplib makes the pool final), and answers `enqueue` as the pool does, whether that is
// nothing (cpp-httplib 0.11) or whether the task was taken (0.18).
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(std::size_t threads, std::atomic<std::size_t>& accepted)
      : pool_(threads), accepted_(accepted) {}

  auto enqueue(std::function<void()> fn)
      -> decltype(std::declval<httplib::ThreadPool&>().enqueue(std::move(fn))) override {
    // Counted at the hand-over, before a worker is free, so a connection that still waits in the
    // pool is already in the number. Requests that follow on a kept-alive connection add nothing.
    ++accepted_;
    return pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  // Belongs to the Standin, whose destructor joins the listening threads before its members go.
  std::atomic<std::size_t>& accepted_;
};

// Adds the headers, to go out in the order given. The library's header map is an ordered
// multimap in cpp-httplib 0.11, where a new header goes after its namesakes, and an unordered one
// in 0.18, where only a hint at the last namesake keeps it after them (libstdc++ puts an unhinted
// one among them).
template <typename Headers>
void add_in_order(Headers& headers, const std::vector<std::pair<std::string, std::string>>& add) {
  // Only an ordered container has key_comp(), so its presence tells the two kinds of header map
  // apart at compile time. The ordered one already puts a new entry behind its equals and needs no
  // hints.
  if constexpr (requires { headers.key_comp(); }) {
    for (const auto& [name, value] : add) headers.emplace(name, value);
  } else {
    // Remembers where the latest header of each name went, so that the next of the same name is
    // hinted to go right behind it. The key is lower-cased because header names that differ only
    // in case are namesakes.
    std::map<std::string, typename Headers::iterator> last;  // by lower-case name
    for (const auto& [name, value] : add) {
      std::string key = name;
      std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
      auto at = last.find(key);
      if (at == last.end() && headers.find(name) != headers.end()) {
        // Namesakes already set: after the last of them.
        auto range = headers.equal_range(name);
        auto end = range.first;
        for (auto it = range.first; it != range.second; ++it) end = it;
        at = last.emplace(key, end).first;
      }
      if (at == last.end()) {
        last.emplace(key, headers.emplace(name, value));
      } else {
        at->second = headers.emplace_hint(at->second, name, value);
      }
    }
  }
}

// Ports lie in the address in network byte order and are converted for comparison with the
// request's numbers. A socket that is neither IPv4 nor IPv6 gives -1.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// The server's socket of the connection a request came in on: the one whose near end is the
// request's local port and whose far end is its remote port. -1 when there is none.
int connection_fd(const httplib::Request& req) {
  std::error_code error;
  // With the error_code overload a directory that cannot be opened yields no entries instead of an
  // exception, and the function ends with -1.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage near{};
    sockaddr_storage far{};
    socklen_t near_size = sizeof near;
    socklen_t far_size = sizeof far;
    // Descriptors that are no sockets fail the first call and listening sockets fail the second,
    // so only connected sockets are left to compare.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_size) != 0) {
      continue;
    }
    // When the client runs in this same process, its own socket for the connection shows up in the
    // scan too, but with near and far ports the other way round. The order of the comparison is
    // what picks the server's end.
    if (port_of(near) == req.local_port && port_of(far) == req.remote_port) return fd;
  }
  return -1;
}

// Ends a connection from the server's side at once. The socket under `fd` is swapped for
// /dev/null: the peer sees the connection close, and whatever the server still writes or reads
// goes nowhere instead of failing (no SIGPIPE).
void hang_up(int fd) {
  // connection_fd() may find nothing, so a negative descriptor is accepted and ignored. dup2 keeps
  // the number `fd` in use, so when the server later closes it, it closes the /dev/null entry and
  // not some unrelated descriptor that was given the same number meanwhile.
  if (fd < 0) return;
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return;
  ::dup2(nothing, fd);
  ::close(nothing);
}

}  // namespace

// Counts repeated headers, which header() does not show because it returns the first.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  const std::string key = lower(name);
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return h.first == key; }));
}

// The name may be given in any case, as it is folded just like the stored ones. Cookie and form
// names are matched exactly.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find(headers, lower(name));
}

std::optional<std::string> RecordedRequest::cookie(std::string_view name) const {
  return find(cookies, name);
}

std::optional<std::string> RecordedRequest::form_value(std::string_view name) const {
  return find(form, name);
}

// The order matters: load the certificate, set up the handlers, bind both ports, start both
// threads, wait. A bad certificate or a taken port therefore throws while no thread runs yet;
// destroying a std::thread that was never joined would end the process.
Standin::Standin(StandinConfig config) : config_(std::move(config)) {
  next_work_order_id_ = config_.first_work_order_id;
  const std::string cert = config_.cert_file.empty() ? fixture("server.pem") : config_.cert_file;
  const std::string key = config_.key_file.empty() ? fixture("server.key") : config_.key_file;
  http_ = std::make_unique<httplib::Server>();
  https_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!https_->is_valid()) throw std::runtime_error("stand-in: cannot load " + cert + " / " + key);

  auto setup = [this](httplib::Server& server, const std::string& scheme) {
    // Both servers share this handler and differ only in the captured scheme. close_after_answer()
    // comes second because it rewraps the finished answer.
    auto handler = [this, scheme](const httplib::Request& req, httplib::Response& res) {
      handle(scheme, req, res);
      if (close_idle_.load()) close_after_answer(req, res);
    };
    // One pattern catches all paths, so unknown ones reach route() too, where they are recorded
    // and can be given faults like the known ones.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    // Idle keep-alive connections hold a worker; keep that short so stopping is quick.
    server.set_keep_alive_timeout(1);
    // The answer's headers and body go out in separate writes; with Nagle's algorithm on, the
    // body waits for the client's delayed ACK (some 40 ms on Linux) on every HTTPS answer.
    server.set_tcp_nodelay(true);
    // A client that keeps its connection sends a whole batch over it, as to a real server.
    server.set_keep_alive_max_count(1000);
    std::atomic<std::size_t>& accepted = scheme == "https" ? counters_.https : counters_.http;
    // The server owns the queue it gets here and deletes it. A handler that sits in a delay or a
    // hold occupies one of the 32 workers of its server for that time.
    server.new_task_queue = [&accepted] { return new CountingQueue(32, accepted); };
  };
  setup(*http_, "http");
  setup(*https_, "https");
  SSL_CTX* tls = static_cast<httplib::SSLServer&>(*https_).ssl_context();
  // The callback below is a plain C function pointer and cannot capture anything, so it finds the
  // counters through the context's application data.
  SSL_CTX_set_app_data(tls, &counters_);
  SSL_CTX_set_info_callback(tls, [](const SSL* ssl, int where, int) {
    // OpenSSL calls this for many stages of a connection, and only the end of a handshake counts.
    // A resumed session is counted in both numbers, so full handshakes are the difference between
    // the two.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* counters = static_cast<Counters*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    ++counters->tls_handshakes;
    if (SSL_session_reused(ssl) != 0) ++counters->tls_resumed;
  });

  // A positive port is a demand, and failing to get it throws. Zero or less lets the system
  // choose, and the port it chose is returned, so http_port_ and https_port_ hold the real numbers
  // either way.
  auto bind = [this](httplib::Server& server, int port, const char* what) {
    if (port > 0) {
      if (!server.bind_to_port(config_.bind_address, port)) {
        throw std::runtime_error(fmt::format("stand-in: cannot bind {} port {}", what, port));
      }
      return port;
    }
    const int chosen = server.bind_to_any_port(config_.bind_address);
    if (chosen <= 0) throw std::runtime_error(fmt::format("stand-in: cannot bind {} port", what));
    return chosen;
  };
  http_port_ = bind(*http_, config_.http_port, "http");
  https_port_ = bind(*https_, config_.https_port, "https");
  http_thread_ = std::thread([this] { http_->listen_after_bind(); });
  https_thread_ = std::thread([this] { https_->listen_after_bind(); });
  // stop() before the listen loop runs would be lost and the join would hang.
  while (!http_->is_running() || !https_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Handlers may be waiting in wait_or_stop() or hold_until_released(). They have to be woken before
// the servers stop, or the joins would wait for a held answer that nobody releases. The flag is
// set under the mutex so that a handler just about to wait cannot miss it.
Standin::~Standin() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  http_->stop();
  https_->stop();
  http_thread_.join();
  https_thread_.join();
}

std::vector<std::string> Standin::connect_to(std::string_view ai_host) const {
  return {
      fmt::format("{}:80:127.0.0.1:{}", config_.service_host, http_port_),
      fmt::format("{}:443:127.0.0.1:{}", config_.service_host, https_port_),
      fmt::format("{}:443:127.0.0.1:{}", ai_host, https_port_),
  };
}

std::string Standin::ca_file() {
  return fixture("ca.pem");
}
std::string Standin::wrong_ca_file() {
  return fixture("wrong-ca.pem");
}

// Faults for one path form a queue, and each is used up by one matching request. The path is
// compared with the recorded one, so it must come without a query string.
void Standin::queue_fault(std::string path, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[std::move(path)].push_back(std::move(fault));
}

void Standin::queue_ai_answer(AiAnswer answer) {
  std::lock_guard lock(mutex_);
  ai_answers_.push_back(answer);
}

// Opens a session without a login request and returns the text of a Set-Cookie header for it. The
// name is not checked here: session_account() looks it up in the configured accounts on use, and
// an unknown one counts as signed out.
std::string Standin::session_cookie(std::string_view username) {
  const std::string id = random_hex(26);
  std::lock_guard lock(mutex_);
  sessions_[id] = std::string(username);
  return fmt::format("PHPSESSID={}; path=/; HttpOnly", id);
}

// Takes no lock itself. Both callers hold mutex_ while they take the number and append the order,
// which keeps the ids unique and rising in list order.
std::string Standin::new_id() {
  return std::to_string(next_work_order_id_++);
}

// Puts an order in place as if the cinema had sent it through the form, with the same field names,
// so list and detail pages show it like a submitted one.
std::string Standin::add_work_order(std::string_view cinema_code, std::string_view describe) {
  std::lock_guard lock(mutex_);
  WorkOrder w;
  w.id = new_id();
  w.cinema_code = std::string(cinema_code);
  w.form = {{"type", "99"}, {"describe", std::string(describe)}};
  work_orders_.push_back(w);
  return w.id;
}

// Four separate reads: while connections are still being made, the numbers may belong to slightly
// different moments.
ConnectionCounts Standin::connections() const {
  return {counters_.http.load(), counters_.https.load(), counters_.tls_handshakes.load(),
          counters_.tls_resumed.load()};
}

void Standin::close_idle_connections(bool on) {
  close_idle_.store(on);
}

// Erasing first makes the call repeatable: switching a path on twice leaves one entry, and
// switching it off removes it. Unlike a queued fault the entry is not used up by a request.
void Standin::hang_up_on(std::string path, bool on) {
  std::lock_guard lock(mutex_);
  std::erase(hang_up_paths_, path);
  if (on) hang_up_paths_.push_back(std::move(path));
}

void Standin::redirect_plain_http(bool on) {
  redirect_plain_http_.store(on);
}

std::vector<RecordedRequest> Standin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> Standin::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  std::ranges::copy_if(requests_, std::back_inserter(out),
                       [&](const RecordedRequest& r) { return r.path == path; });
  return out;
}

void Standin::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Lets go whoever is held at this moment. The counter is changed under the mutex, so a waiter sees
// either the old number or the new one and cannot sleep through the change.
void Standin::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  stop_cv_.notify_all();
}

std::vector<WorkOrder> Standin::work_orders() const {
  std::lock_guard lock(mutex_);
  return work_orders_;
}

std::optional<WorkOrder> Standin::work_order(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const WorkOrder& w : work_orders_) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

std::uint64_t Standin::bytes_streamed() const {
  return bytes_streamed_.load();
}

// Takes the first fault of the path whose when_form fields all match the request, not simply the
// front one. With a fault for id=7 queued before one without conditions, a request with id=8 gets
// the second and leaves the first waiting. An empty when_form matches any request, and a field
// that the request lacks matches no value.
std::optional<Fault> Standin::next_fault(const RecordedRequest& rec) {
  std::lock_guard lock(mutex_);
  const auto it = faults_.find(rec.path);
  if (it == faults_.end()) return std::nullopt;
  std::deque<Fault>& queue = it->second;
  const auto taken = std::ranges::find_if(queue, [&](const Fault& f) {
    return std::ranges::all_of(f.when_form, [&](const auto& field) {
      return rec.form_value(field.first) == field.second;
    });
  });
  if (taken == queue.end()) return std::nullopt;
  Fault fault = std::move(*taken);
  queue.erase(taken);
  return fault;
}

void Standin::wait_or_stop(int ms) {
  std::unique_lock lock(mutex_);
  stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Remembers the release count on entry and waits for it to change. A release sent before the
// request got here therefore does not let it through: the test has to see the request arrive
// first, for instance in requests().
void Standin::hold_until_released() {
  std::unique_lock lock(mutex_);
  const std::uint64_t seen = releases_;
  stop_cv_.wait(lock, [&] { return stopping_ || releases_ != seen; });
}

// The steps are ordered by what they must not disturb. Control calls are answered before logging,
// so they never show in the recorded requests. Logging precedes every wait and hang-up, so a test
// can see a request that is still held or that got no answer.
void Standin::handle(const std::string& scheme, const httplib::Request& req,
                     httplib::Response& res) {
  const RecordedRequest rec = record(scheme, req);
  // Control paths exist on the plain HTTP side only, and only when configured. Elsewhere they get
  // the ordinary 404 page and are not logged.
  if (rec.path.starts_with("/__control/")) {
    if (config_.control_endpoints && scheme == "http") {
      control(rec, res);
    } else {
      send_html(res, page("404", "<h1>404 Not Found</h1>"), 404);
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(rec);
  }
  bool hang_up_here = false;
  {
    std::lock_guard lock(mutex_);
    hang_up_here = std::ranges::find(hang_up_paths_, rec.path) != hang_up_paths_.end();
  }
  if (hang_up_here) {
    // The response stays empty and whatever the library still writes for it goes to /dev/null, so
    // the client gets no status line at all.
    hang_up(connection_fd(req));
    return;
  }
  // Comes before the fault lookup, so a redirected request leaves the queued faults for the HTTPS
  // request that follows it.
  if (scheme == "http" && redirect_plain_http_.load()) {
    res.status = 301;
    res.set_header("Location", "https://" + rec.host + rec.target);
    return;
  }

  // Steps of a redirect chain started by a fault further down. They are logged like other requests
  // but take no fault from the queue, and an unknown chain id gets a 404.
  if (rec.path.starts_with("/__hop/")) {
    const auto parts = split(rec.path, '/');  // "", "__hop", id, n
    Hop hop;
    bool known = false;
    if (parts.size() == 4) {
      std::lock_guard lock(mutex_);
      if (const auto it = hops_.find(parts[2]); it != hops_.end()) {
        hop = it->second;
        known = true;
      }
    }
    if (!known) {
      send_html(res, page("404", "<h1>404 Not Found</h1>"), 404);
      return;
    }
    const int n = std::stoi(std::string(parts[3]));
    res.status = hop.status;
    // With redirect_hops 3 the first answer points to step 1, step 1 to step 2, and step 2 (2 + 1
    // is not below 3) to the final location. That makes three redirects, the first one included.
    res.set_header("Location", n + 1 < hop.left ? fmt::format("/__hop/{}/{}", parts[2], n + 1)
                                                : hop.final_location);
    return;
  }

  // From here at most one fault shapes the answer. Where a fault sets several kinds of content,
  // the order of the tests decides: stream, redirect chain, location, body, and last the normal
  // page.
  const std::optional<Fault> fault = next_fault(rec);
  if (!fault) {
    route(rec, res);
    return;
  }
  if (fault->delay_ms > 0) wait_or_stop(fault->delay_ms);
  if (fault->hold) hold_until_released();
  // Done after the waits and before the answer is built, so this very request is already treated
  // as signed out.
  if (fault->end_sessions) forget_sessions();
  if (fault->hang_up) {
    hang_up(connection_fd(req));
    return;
  }
  // Returns at once, so cookies, extra headers and delivery settings of the same fault do not
  // apply to a stream.
  if (fault->stream_bytes > 0) {
    res.status = fault->status != 0 ? fault->status : 200;
    const std::uint64_t total = fault->stream_bytes;
    res.set_content_provider(
        static_cast<std::size_t>(total), fault->content_type,
        [this, total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          static const std::string block(64 * 1024, 'x');
          // The last block is cut to what remains of the announced length: 150000 bytes go out as
          // 65536, 65536 and 18928.
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - offset));
          // bytes_streamed_ grows after a successful write only, which lets a test see how far a
          // client read before it gave up.
          if (!sink.write(block.data(), n)) return false;  // the client has gone
          bytes_streamed_ += n;
          return true;
        });
    return;
  }
  if (fault->redirect_hops > 0) {
    const std::string id = random_hex(12);
    const std::string final_location = fault->location.value_or(rec.target);
    {
      std::lock_guard lock(mutex_);
      // Stored before the answer goes out, since the client may ask for the first step as soon as
      // it has the Location. With no location given, the chain ends at the requested target
      // itself, which then is handled as a new request.
      hops_[id] = Hop{fault->redirect_hops, fault->hop_status, final_location};
    }
    res.status = fault->hop_status;
    res.set_header("Location",
                   fault->redirect_hops > 1 ? fmt::format("/__hop/{}/1", id) : final_location);
  } else if (fault->location) {
    res.status = fault->status != 0 ? fault->status : 302;
    res.set_header("Location", *fault->location);
  } else if (fault->body) {
    res.status = fault->status != 0 ? fault->status : 200;
    res.set_content(*fault->body, fault->content_type);
  } else {
    // The normal answer is built first, with all its effects such as a created work order, and
    // only then is its status replaced. Status 0 means to leave it alone.
    route(rec, res);
    if (fault->status != 0) res.status = fault->status;
  }
  // Replaces the answer's own cookies instead of adding to them. An empty list is thus different
  // from none: it strips the cookies.
  if (fault->set_cookies) {
    res.headers.erase("Set-Cookie");
    std::vector<std::pair<std::string, std::string>> cookies;
    for (const std::string& value : *fault->set_cookies) cookies.emplace_back("Set-Cookie", value);
    add_in_order(res.headers, cookies);
  }
  add_in_order(res.headers, fault->extra_headers);
  apply_delivery(*fault, res);
}

// Must come after body and headers are settled, because it moves the body into a content provider.
// Without drop_body or a stall the answer is left as it is.
void Standin::apply_delivery(const Fault& fault, httplib::Response& res) {
  if (!fault.drop_body && fault.stall_ms <= 0) return;
  std::string body = std::move(res.body);
  res.body.clear();
  const std::string type = res.get_header_value("Content-Type").empty()
                               ? std::string(kHtml)
                               : res.get_header_value("Content-Type");
  // The provider call below sets the type again, so the old header is removed first and the answer
  // does not carry two.
  res.headers.erase("Content-Type");
  const bool drop = fault.drop_body;
  const int stall = fault.stall_ms;
  // A dropped answer promises more bytes than it sends.
  const std::size_t length = drop ? body.size() + 64 : body.size();
  res.set_content_provider(length, type,
                           [this, body = std::move(body), drop, stall](
                               std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // Stalls once, before the first byte of the body.
                             if (offset == 0 && stall > 0) wait_or_stop(stall);
                             if (drop) {
                               // A body of 200 bytes is announced as 264 and 100 of them are sent.
                               // The client can then tell from the length that the answer was cut
                               // short, and does not take it for a complete one.
                               sink.write(body.data(), body.size() / 2);
                               return false;  // closes the connection mid-body
                             }
                             sink.write(body.data() + offset, body.size() - offset);
                             return true;
                           });
}

// Ends the sign-ins of accounts. Cinema sessions live in a map of their own and stay valid.
void Standin::forget_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

// The answer goes out in one chunk and the connection ends as soon as the last chunk is written.
// The socket is corked meanwhile, so that the answer's last bytes and the end of the connection
// travel together: a client that has read the whole answer already sees the connection closed,
// and cannot slip a request onto it first.
void Standin::close_after_answer(const httplib::Request& req, httplib::Response& res) {
  if (res.content_provider_) return;  // a fault's own delivery, which ends as it says
  const int fd = connection_fd(req);
  const int on = 1;
  // If the socket was not found, `fd` is -1: the cork is skipped, hang_up() later does nothing,
  // and the answer still goes out whole, in chunks.
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  std::string body = std::move(res.body);
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  if (type.empty()) type = "text/plain";
  res.set_chunked_content_provider(
      type, [fd, body = std::move(body)](std::size_t, httplib::DataSink& sink) {
        if (!body.empty()) sink.write(body.data(), body.size());
        sink.done();
        hang_up(fd);
        return true;
      });
}

// Goes from cookie to user name to account; a gap at any step gives nullptr, which callers treat
// as signed out. The pointer leads into config_ and is not owned by the caller.
const Account* Standin::session_account(const RecordedRequest& rec) const {
  const auto id = rec.cookie("PHPSESSID");
  if (!id) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(*id);
  if (it == sessions_.end()) return nullptr;
  for (const Account& a : config_.accounts) {
    if (a.username == it->second) return &a;
  }
  return nullptr;
}

const Cinema* Standin::cinema_session(const RecordedRequest& rec) const {
  const auto id = rec.cookie("cinema_session");
  if (!id) return nullptr;
  std::string code;
  {
    std::lock_guard lock(mutex_);
    const auto it = cinema_sessions_.find(*id);
    if (it == cinema_sessions_.end()) return nullptr;
    // Copied out so that the lookup in config_ runs without the lock, which guards the session map
    // and not the configuration.
    code = it->second;
  }
  return find_cinema_by_code(code);
}

const Cinema* Standin::find_cinema_by_code(std::string_view code) const {
  const auto it = std::ranges::find(config_.cinemas, code, &Cinema::code);
  return it == config_.cinemas.end() ? nullptr : &*it;
}

const Cinema* Standin::find_cinema_by_id(std::string_view id) const {
  const auto it = std::ranges::find(config_.cinemas, id, &Cinema::platform_id);
  return it == config_.cinemas.end() ? nullptr : &*it;
}

const Cinema* Standin::find_cinema_by_token(std::string_view token) const {
  const auto it = std::ranges::find(config_.cinemas, token, &Cinema::token);
  return it == config_.cinemas.end() ? nullptr : &*it;
}

// Takes mutex_ itself, so it must not be called with it held. Orders are listed newest first, and
// only those of this cinema.
std::string Standin::list_page(const Cinema& cinema) const {
  std::string rows;
  {
    std::lock_guard lock(mutex_);
    for (auto it = work_orders_.rbegin(); it != work_orders_.rend(); ++it) {
      if (it->cinema_code != cinema.code) continue;
      // Closed wins over fed back: an order that had feedback and was then closed shows as closed.
      const char* state = it->closed ? "已关闭" : it->fed_back ? "已反馈" : "处理中";
      rows += fmt::format(
          "<tr>\n<td>{0}</td>\n<td>{1}</td>\n<td>{2}</td>\n"
          "<td><a class=\"btn btn-primary btn-xs\" href=\"/cinema/workorder/detail?id={0}\">"
          "<i class=\"fa fa-eye\"></i> 详情</a></td>\n</tr>\n",
          it->id, html_escape(find(it->form, "describe").value_or("")), state);
    }
  }
  if (rows.empty()) rows = "<tr><td colspan=\"4\">暂无工单</td></tr>\n";
  return page("工单列表",
              fmt::format("<h1>{} 的工单</h1>\n<a class=\"btn btn-success\" "
                          "href=\"/cinema/workorder/create\">新建工单</a>\n"
                          "<table class=\"table\">\n<thead><tr><th>工单号</th><th>问题描述</th>"
                          "<th>状态</th><th>操作</th></tr></thead>\n<tbody>\n{}</tbody>\n</table>",
                          html_escape(cinema.code), rows));
}

// Tests method and path together, so a known path with the wrong method ends in the 404 at the
// bottom. Failures of the site's own logic are answered with status 200 and told in the page or in
// a nonzero "code", so clients have to read the content.
void Standin::route(const RecordedRequest& rec, httplib::Response& res) {
  const std::string& path = rec.path;
  const bool get = rec.method == "GET";
  const bool post = rec.method == "POST";
  const Pairs query = parse_form(rec.query);
  const std::string base = "http://" + config_.service_host;
  auto to_login = [&res] {
    res.status = 302;
    res.set_header("Location", "/user/login");
  };

  if (post && path == "/user/ajax_login") {
    const auto username = rec.form_value("username");
    const auto password = rec.form_value("password");
    const auto account = std::ranges::find_if(config_.accounts, [&](const Account& a) {
      // Both fields must be present as well as match; a form without a password does not sign in
      // an account whose password is empty.
      return username && password && a.username == *username && a.password == *password;
    });
    if (account == config_.accounts.end()) {
      send_json(res, {{"code", 1}, {"msg", "用户名或密码错误"}});
      return;
    }
    const std::string id = random_hex(26);
    {
      std::lock_guard lock(mutex_);
      sessions_[id] = account->username;
    }
    res.set_header("Set-Cookie", fmt::format("PHPSESSID={}; path=/; HttpOnly", id));
    send_json(res, {{"code", 0}, {"msg", "登录成功"}, {"url", "/admin/dashboard"}});
    return;
  }
  if (get && path == "/user/login") {
    send_html(res, page("登录",
                        "<form class=\"login-form\" action=\"/user/ajax_login\" "
                        "method=\"post\">\n<input name=\"username\">\n"
                        "<input name=\"password\" type=\"password\">\n"
                        "<button type=\"submit\">登录</button>\n</form>"));
    return;
  }
  if (get && path == "/admin/dashboard") {
    const Account* account = session_account(rec);
    if (account == nullptr) return to_login();
    send_html(res, page("控制台", fmt::format("<header class=\"navbar\">\n<div class=\"user-info\">"
                                              "<img class=\"avatar\" src=\"/static/avatar.png\">"
                                              "<span class=\"username\">{}</span></div>\n"
                                              "</header>\n<main><h1>控制台</h1></main>",
                                              html_escape(account->display_name))));
    return;
  }
  if (get && path == "/admin/eqelto/n2nip") {
    if (session_account(rec) == nullptr) return to_login();
    const Cinema* cinema = find_cinema_by_code(find(query, "cinemacode").value_or(""));
    // This row stays when no cinema has the code. It spans the three columns in one cell and holds
    // no links, so a reader of the table must not take it for a result.
    std::string rows = "<tr><td colspan=\"3\">暂无数据</td></tr>";
    if (cinema != nullptr) {
      rows = fmt::format(
          "<tr>\n<td>{0}</td>\n<td>{1}</td>\n<td>\n"
          "<a class=\"btn btn-info btn-xs m-bot5\" href=\"{2}/admin/eqelto/edit?id={1}\">"
          "<i class=\"fa fa-pencil\"></i> 编辑</a>\n"
          "<a class=\"btn btn-danger btn-xs m-bot5\" href=\"{2}/admin/eqelto/delete?id={1}\">"
          "删除</a>\n</td>\n</tr>",
          html_escape(cinema->code), html_escape(cinema->platform_id), base);
    }
    send_html(res, page("平台ID查询",
                        "<table class=\"table\">\n<thead><tr><th>影院编码</th>"
                        "<th>平台ID</th><th>操作</th></tr></thead>\n<tbody>\n" +
                            rows + "\n</tbody>\n</table>"));
    return;
  }
  if (get && path == "/admin/eqelto/edit") {
    if (session_account(rec) == nullptr) return to_login();
    // These pages are looked up by platform id, while the search page before them goes by cinema
    // code. The search result's links carry the id over.
    const Cinema* cinema = find_cinema_by_id(find(query, "id").value_or(""));
    if (cinema == nullptr) {
      send_html(res, page("编辑", "<p>记录不存在</p>"));
      return;
    }
    send_html(res,
              page("编辑",
                   fmt::format("<form class=\"form-horizontal\">\n<input name=\"cinemacode\" "
                               "value=\"{0}\">\n</form>\n<div class=\"btn-group\">\n"
                               "<a class=\"btn btn-default\" href=\"/admin/eqelto\">返回</a>\n"
                               "<a class=\"btn btn-default not-cinema\" "
                               "href=\"{1}/admin/eqelto/qelto_config?id={2}\">QELTO配置</a>\n"
                               "</div>",
                               html_escape(cinema->code), base, html_escape(cinema->platform_id))));
    return;
  }
  if (get && path == "/admin/eqelto/qelto_config") {
    if (session_account(rec) == nullptr) return to_login();
    const Cinema* cinema = find_cinema_by_id(find(query, "id").value_or(""));
    if (cinema == nullptr) {
      send_html(res, page("QELTO配置", "<p>记录不存在</p>"));
      return;
    }
    send_html(res, page("QELTO配置",
                        fmt::format("<form>\n<input name=\"appid\" value=\"qelto{}\">\n"
                                    "<input type=\"text\" name=\"token\" value=\"{}\" "
                                    "readonly>\n</form>",
                                    html_escape(cinema->platform_id), html_escape(cinema->token))));
    return;
  }
  if (get && path == "/cinema/workorder") {
    // A token in the query takes precedence over a session cookie. Each such visit opens a new
    // session and shows the list straight away, without a redirect; later requests are known by
    // the cookie alone.
    if (const auto token = find(query, "token")) {
      const Cinema* cinema = find_cinema_by_token(*token);
      if (cinema == nullptr) {
        send_html(res, page("工单", "<p>token无效或已过期</p>"));
        return;
      }
      const std::string id = random_hex(20);
      {
        std::lock_guard lock(mutex_);
        cinema_sessions_[id] = cinema->code;
      }
      res.set_header("Set-Cookie", fmt::format("cinema_session={}; path=/; HttpOnly", id));
      send_html(res, list_page(*cinema));
      return;
    }
    const Cinema* cinema = cinema_session(rec);
    if (cinema == nullptr) {
      send_html(res, page("工单", "<p>请从管理后台进入</p>"));
      return;
    }
    send_html(res, list_page(*cinema));
    return;
  }
  if (get && path == "/cinema/workorder/detail") {
    const Cinema* cinema = cinema_session(rec);
    const auto w = work_order(find(query, "id").value_or(""));
    // An order of another cinema gets the same answer as one that does not exist, so the page does
    // not reveal which ids are in use.
    if (cinema == nullptr || !w || w->cinema_code != cinema->code) {
      send_html(res, page("工单详情", "<p>工单不存在</p>"));
      return;
    }
    send_html(res,
              page("工单详情", fmt::format("<h1>工单 {}</h1>\n<p>{}</p>", w->id,
                                           html_escape(find(w->form, "describe").value_or("")))));
    return;
  }
  if (post && path == "/cinema/workorder/ajax_create") {
    const Cinema* cinema = cinema_session(rec);
    if (cinema == nullptr) {
      send_json(res, {{"code", 1}, {"msg", "登录已过期，请重新进入"}});
      return;
    }
    if (rec.form_value("describe").value_or("").empty()) {
      send_json(res, {{"code", 1}, {"msg", "请填写问题描述"}});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      WorkOrder w;
      w.id = new_id();
      w.cinema_code = cinema->code;
      // The whole form is kept, with fields unknown here and duplicates, so a test can check
      // exactly what was submitted. Only an empty or missing description is refused.
      w.form = rec.form;
      work_orders_.push_back(std::move(w));
    }
    send_json(res, {{"code", 0}, {"msg", "提交成功"}});
    return;
  }
  if (post && path == "/admin/workorder/ajax_update") {
    // Needs an account's session, not a cinema's, and may change orders of any cinema.
    if (session_account(rec) == nullptr) {
      send_json(res, {{"code", 1}, {"msg", "请先登录"}});
      return;
    }
    const std::string id = rec.form_value("id").value_or("");
    const std::string act = rec.form_value("act").value_or("");
    std::string msg = "工单不存在";
    {
      std::lock_guard lock(mutex_);
      const auto it = std::ranges::find(work_orders_, id, &WorkOrder::id);
      if (it != work_orders_.end()) {
        if (act == "confirm_feedback") {
          it->fed_back = true;
          it->feedback_message = rec.form_value("message").value_or("");
          msg = "反馈成功";
        } else if (act == "close_workorder") {
          it->closed = true;
          msg = "关闭成功";
        } else {
          msg = "未知操作";
        }
      }
    }
    // The code is derived from the message: texts that end in the word for success give 0, and the
    // unknown order and unknown action texts give 1. A new message has to keep to that ending.
    send_json(res, {{"code", msg.ends_with("成功") ? 0 : 1}, {"msg", msg}});
    return;
  }
  if (post && path == "/edge/v1/chat/completions") {
    ai_answer(rec, res);
    return;
  }
  send_html(res, page("404 Not Found", "<h1>404 Not Found</h1>"), 404);
}

void Standin::ai_answer(const RecordedRequest& rec, httplib::Response& res) {
  // Checked before the queue is touched, so a call with a wrong or missing key does not use up a
  // queued answer. A call with a good key but a broken body does, since the queue is read before
  // the body is parsed.
  if (rec.header("authorization") != "Bearer " + config_.ai_api_key) {
    send_json(res,
              {{"error",
                {{"message", "Incorrect API key provided."},
                 {"type", "invalid_request_error"},
                 {"code", "invalid_api_key"}}}},
              401);
    return;
  }
  AiAnswer mode = AiAnswer::normal;
  {
    std::lock_guard lock(mutex_);
    if (!ai_answers_.empty()) {
      mode = ai_answers_.front();
      // With the queue empty the mode stays normal, so a test queues only the exceptions.
      ai_answers_.pop_front();
    }
  }
  const json request = json::parse(rec.body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    send_json(res,
              {{"error", {{"message", "Invalid JSON payload"}, {"type", "invalid_request_error"}}}},
              400);
    return;
  }
  std::string user_text;
  if (request.contains("messages") && request["messages"].is_array()) {
    for (const json& m : request["messages"]) {
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content") &&
          m["content"].is_string()) {
        // The first user message with plain string content is used; later ones and content given
        // as a list of parts are passed over.
        user_text = m["content"].get<std::string>();
        break;
      }
    }
  }
  // The "model" simply picks the digits of the first detail link in the text: "detail?id=20417" is
  // answered with "20417". Without such a link the answer is a fixed not-found text.
  static const std::regex kDetail(R"(detail\?id=(\d+))");
  std::smatch match;
  const std::string answer =
      std::regex_search(user_text, match, kDetail) ? match[1].str() : std::string("未找到");

  using ordered = nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are written, where plain json would sort them by
  // name.
  auto choice = [](const ordered& message, int index) {
    return ordered{{"index", index}, {"message", message}, {"finish_reason", "stop"}};
  };
  ordered choices = ordered::array();
  switch (mode) {
    case AiAnswer::unauthorized:
      send_json(res,
                {{"error",
                  {{"message", "Incorrect API key provided."},
                   {"type", "invalid_request_error"},
                   {"code", "invalid_api_key"}}}},
                401);
      return;
    // Sent with status 200, so a client that goes by the status alone takes this page for an
    // answer and has to notice that it is not JSON.
    case AiAnswer::html_page:
      send_html(res, page("Service Unavailable", "<h1>服务暂时不可用</h1>"));
      return;
    case AiAnswer::malformed:
      // Ends in the middle of an object on purpose, with a JSON content type; the parse has to
      // fail, not the type check.
      res.set_content(R"({"id":"chatcmpl-standin","choices":[{"index":0,"message":{"role":)",
                      std::string(kJson));
      return;
    case AiAnswer::normal:
      choices.push_back(choice({{"role", "assistant"}, {"content", answer}}, 0));
      break;
    // Leaves the array empty: the answer is well formed and has a "choices" key, but nothing in
    // it.
    case AiAnswer::no_choices:
      break;
    case AiAnswer::no_role:
      choices.push_back(choice({{"content", answer}}, 0));
      break;
    case AiAnswer::null_content:
      choices.push_back(choice({{"role", "assistant"}, {"content", nullptr}}, 0));
      break;
    case AiAnswer::two_choices:
      choices.push_back(choice({{"role", "assistant"}, {"content", answer}}, 0));
      // The second choice carries a different id than the first, so a client that reads the wrong
      // one gives a visibly wrong result.
      choices.push_back(choice({{"role", "assistant"}, {"content", "99999"}}, 1));
      break;
  }
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = ++id_counter_;
  }
  const ordered answer_json = {{"id", fmt::format("chatcmpl-standin-{}", n)},
                               {"object", "chat.completion"},
                               {"created", 1700000000},
                               {"model", request.value("model", "")},
                               {"choices", choices},
                               {"usage",
                                {{"prompt_tokens", rec.body.size() / 4},
                                 {"completion_tokens", 2},
                                 {"total_tokens", rec.body.size() / 4 + 2}}}};
  res.set_content(answer_json.dump(), std::string(kJson));
}

// Lets another process do through HTTP what a test in this process does through the methods.
// Commands end in the common "ok" answer at the bottom, while queries send their list and return
// early.
void Standin::control(const RecordedRequest& rec, httplib::Response& res) {
  const json body = rec.body.empty() ? json::object() : json::parse(rec.body, nullptr, false);
  if (body.is_discarded()) {
    send_json(res, {{"error", "invalid JSON"}}, 400);
    return;
  }
  // A missing key or a value of the wrong type throws a json::exception, which becomes a 400 with
  // its text. The arguments are converted before queue_fault() runs, so a bad fault leaves nothing
  // in the queue.
  try {
    if (rec.method == "POST" && rec.path == "/__control/fault") {
      queue_fault(body.at("path").get<std::string>(),
                  fault_from_json(body.value("fault", json::object())));
    } else if (rec.method == "POST" && rec.path == "/__control/ai") {
      const auto answer = ai_answer_from_name(body.at("answer").get<std::string>());
      if (!answer) {
        send_json(res, {{"error", "unknown answer"}}, 400);
        return;
      }
      queue_ai_answer(*answer);
    } else if (rec.method == "GET" && rec.path == "/__control/requests") {
      json out = json::array();
      for (const RecordedRequest& r : requests()) out.push_back(record_json(r));
      send_json(res, out);
      return;
    } else if (rec.method == "POST" && rec.path == "/__control/clear") {
      clear_requests();
    } else if (rec.method == "POST" && rec.path == "/__control/release") {
      release_held();
    } else if (rec.method == "POST" && rec.path == "/__control/forget_sessions") {
      forget_sessions();
    } else if (rec.method == "GET" && rec.path == "/__control/work_orders") {
      json out = json::array();
      for (const WorkOrder& w : work_orders()) out.push_back(work_order_json(w));
      send_json(res, out);
      return;
    } else {
      send_json(res, {{"error", "unknown control endpoint"}}, 404);
      return;
    }
  } catch (const json::exception& e) {
    send_json(res, {{"error", e.what()}}, 400);
    return;
  }
  send_json(res, {{"ok", true}});
}

// Absent keys leave a field at its default, so "{}" is a fault that changes nothing about the
// answer but is still used up by one request.
Fault fault_from_json(const json& j) {
  Fault f;
  f.status = j.value("status", 0);
  // Being there is what counts for the optional fields: "body": "" replaces the page with an empty
  // one, while no "body" lets the normal page through. The same holds for "set_cookies" with an
  // empty list.
  if (j.contains("body")) f.body = j.at("body").get<std::string>();
  f.content_type = j.value("content_type", f.content_type);
  if (j.contains("location")) f.location = j.at("location").get<std::string>();
  f.redirect_hops = j.value("redirect_hops", 0);
  f.hop_status = j.value("hop_status", 302);
  if (j.contains("set_cookies"))
    f.set_cookies = j.at("set_cookies").get<std::vector<std::string>>();
  if (j.contains("extra_headers")) f.extra_headers = j.at("extra_headers").get<Pairs>();
  f.drop_body = j.value("drop_body", false);
  f.stall_ms = j.value("stall_ms", 0);
  f.delay_ms = j.value("delay_ms", 0);
  f.hold = j.value("hold", false);
  f.end_sessions = j.value("end_sessions", false);
  f.hang_up = j.value("hang_up", false);
  f.stream_bytes = j.value("stream_bytes", std::uint64_t{0});
  if (j.contains("when_form")) f.when_form = j.at("when_form").get<Pairs>();
  return f;
}

// Names are matched exactly, case included; the control endpoint turns std::nullopt into a 400. A
// new AiAnswer value needs an entry here to be reachable over HTTP, and a case in ai_answer().
std::optional<AiAnswer> ai_answer_from_name(std::string_view name) {
  static const std::map<std::string, AiAnswer, std::less<>> kNames = {
      {"normal", AiAnswer::normal},
      {"no_choices", AiAnswer::no_choices},
      {"unauthorized", AiAnswer::unauthorized},
      {"html_page", AiAnswer::html_page},
      {"malformed", AiAnswer::malformed},
      {"no_role", AiAnswer::no_role},
      {"null_content", AiAnswer::null_content},
      {"two_choices", AiAnswer::two_choices},
  };
  const auto it = kNames.find(name);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

}  // namespace qelto::test
