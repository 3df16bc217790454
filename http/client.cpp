// The per-call HTTP client over one libcurl easy handle.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "http/http_internal.hpp"
#include "http/redirects.hpp"
#include "owned/owned.hpp"
#include "text/text.hpp"

namespace http {

namespace {

using Easy = qelto::owned<CURL, curl_easy_cleanup>;
using Slist = qelto::owned<curl_slist, curl_slist_free_all>;

constexpr long MAX_REDIRECTS = 10;

Error build_error(std::string message) {
  return Error{std::move(message), Error::Kind::Build};
}

Error transport_error(std::string message) {
  return Error{std::move(message), Error::Kind::Transport};
}

bool is_tchar(unsigned char c) {
  return ascii_alnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values may hold visible characters, spaces, tabs and obs-text; any other control byte
// (CR and LF above all) would split or corrupt the request.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool has_control_bytes(std::string_view s) {
  return std::ranges::any_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

bool has_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  return std::ranges::all_of(text.substr(0, colon), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return ascii_alnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// Checks that a request URL is an absolute http or https URL; returns it in the form handed to
// libcurl.
std::expected<std::string, Error> prepare_url(std::string_view text) {
  const std::string normalised = normalise_url_text(text);
  if (!has_scheme(normalised)) {
    return std::unexpected(build_error("builder error: relative URL without a base"));
  }
  Url url(curl_url());
  if (!url) return std::unexpected(build_error("builder error: out of memory"));
  if (curl_url_set(url.get(), CURLUPART_URL, normalised.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::unexpected(build_error("builder error: invalid URL"));
  }
  const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        build_error(fmt::format("builder error: URL scheme is not allowed: {}", scheme)));
  }
  if (url_part(url.get(), CURLUPART_HOST).empty()) {
    return std::unexpected(build_error("builder error: URL has no host"));
  }
  std::string full = url_part(url.get(), CURLUPART_URL);
  if (full.empty()) return std::unexpected(build_error("builder error: invalid URL"));
  return full;
}

std::string query_of(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = url.substr(q + 1);
  return std::string(rest.substr(0, rest.find('#')));
}

// Replaces every occurrence of a secret in an error text. Secrets shorter than four bytes are left
// alone: they would mangle ordinary words and numbers and reveal next to nothing.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

bool is_followed_redirect(long status, const Headers& headers) {
  if (status < 300 || status > 308 || status == 304 || status == 305 || status == 306) return false;
  return std::ranges::any_of(headers, [](const auto& h) { return iequals(h.first, "location"); });
}

// What one perform collects; reset for every answer in a redirect chain so that only the final
// answer's headers and body remain.
struct Transfer {
  enum class Failure { none, too_large, out_of_memory };

  long status = 0;
  Headers headers;
  std::string body;
  bool headers_complete = false;
  std::size_t max_body = 0;  // kept across the answers of a redirect chain; 0 = no limit
  Failure failure = Failure::none;

  // For the next answer of a redirect chain.
  void restart() {
    Transfer next;
    next.max_body = max_body;
    *this = std::move(next);
  }
};

constexpr std::size_t MIB = std::size_t{1} << 20;

std::string too_large_text(std::size_t limit) {
  const std::string size =
      limit % MIB == 0 ? fmt::format("{} MiB", limit / MIB) : fmt::format("{} bytes", limit);
  return fmt::format(
      "the answer body is too large: it exceeds the limit of {} (setting "
      "http_max_body_mb)",
      size);
}

std::size_t read_header(Transfer& t, char* data, std::size_t total) {
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    t.restart();
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t.status = code;
    }
    return total;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t.headers_complete = true;
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().second += ' ';
    t.headers.back().second += trim_ascii_whitespace(line);
    return total;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim_ascii_whitespace(line.substr(colon + 1))));
  return total;
}

// The two callbacks are called by libcurl: nothing may escape them. Returning less than was
// handed over fails the transfer (CURLE_WRITE_ERROR); the reason is kept in the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return read_header(t, data, size * count);
  } catch (...) {
    t.failure = Transfer::Failure::out_of_memory;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.max_body > 0 && n > t.max_body - std::min(t.max_body, t.body.size())) {
    t.failure = Transfer::Failure::too_large;
    return 0;
  }
  try {
    t.body.append(data, n);
  } catch (...) {
    t.failure = Transfer::Failure::out_of_memory;
    return 0;
  }
  return n;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// Keeps libcurl from sending a request a second time. libcurl resends a request on a new
// connection, unasked, when the kept connection it went out on gave no answer at all: a server
// that closed the idle connection just then never saw it, but one that took the request and then
// failed may have acted on it. Only the first case is safe to repeat, and the two look alike from
// here. Idle connections the server has closed are found and replaced before anything is sent, so
// what remains is failed as it would be on a new connection.
struct ResendGuard {
  bool sent = false;          // a request of this perform has gone out
  bool kept = false;          // ... on a connection that an earlier request had used
  long connects = 0;          // connections the perform had opened when it went out
  long header_bytes = 0;      // answer header bytes the perform had received by then
  bool refused = false;       // a resend was stopped
  std::string first_failure;  // libcurl's error text of the failed attempt, if it kept one
};

}  // namespace

struct Client::Impl {
  // Declared before the handle, which must be cleaned up while the shared cache still exists.
  std::shared_ptr<ConnectionCache> connections;
  Easy handle;
  Slist connect_to;
  bool cookie_jar = false;
  std::size_t max_body = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer;
  ResendGuard guard;
  std::vector<std::string> secrets;  // values that must never reach an error text

  Error curl_error(CURLcode code, const std::vector<std::string>& hidden) const {
    std::string text = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                               : std::string(curl_easy_strerror(code));
    return transport_error(scrub(std::move(text), hidden));
  }

  // Sends the request and follows its redirects under the rules of redirects.hpp.
  std::expected<Response, Error> perform(std::string_view url_text, const Headers& headers,
                                         std::vector<std::string> extra_headers, bool post);
  // One exchange without following anything: libcurl's result, or a request that could not be
  // set up.
  std::expected<CURLcode, Error> exchange(const std::string& url, curl_slist* header_list);

  static int before_request(void* user, char*, char*, int, int) noexcept;
};

// Runs before every request of a perform goes out: the first, each redirect's, and libcurl's
// resends. A resend is a request that follows one that received no answer header at all.
int Client::Impl::before_request(void* user, char*, char*, int, int) noexcept {
  auto& impl = *static_cast<Impl*>(user);
  ResendGuard& g = impl.guard;
  long connects = 0;
  long header_bytes = 0;
  curl_easy_getinfo(impl.handle.get(), CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(impl.handle.get(), CURLINFO_HEADER_SIZE, &header_bytes);
  if (g.sent && g.kept && header_bytes == g.header_bytes) {
    g.refused = true;
    g.first_failure = impl.error_buffer.data();
    return CURL_PREREQFUNC_ABORT;
  }
  g.kept = connects == g.connects;
  g.sent = true;
  g.connects = connects;
  g.header_bytes = header_bytes;
  return CURL_PREREQFUNC_OK;
}

namespace {

template <typename T>
bool set(CURL* h, CURLoption option, T value) {
  return curl_easy_setopt(h, option, value) == CURLE_OK;
}

}  // namespace

std::expected<Client, Error> Client::create(const Options& options, bool cookie_jar) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->connections = options.connections;
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return std::unexpected(build_error("failed to initialise the HTTP client"));
  impl->cookie_jar = cookie_jar;
  impl->max_body = options.max_body_bytes;
  CURL* h = impl->handle.get();

  for (const std::string& entry : options.connect_to) {
    curl_slist* next = curl_slist_append(impl->connect_to.get(), entry.c_str());
    if (next == nullptr)
      return std::unexpected(build_error("failed to initialise the HTTP client"));
    (void)impl->connect_to.release();
    impl->connect_to.reset(next);
  }

  bool ok = set(h, CURLOPT_ERRORBUFFER, impl->error_buffer.data()) &&
            set(h, CURLOPT_NOSIGNAL, 1L) && set(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            set(h, CURLOPT_FOLLOWLOCATION, 0L) && set(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(h, CURLOPT_SSL_VERIFYHOST, 2L) && set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            set(h, CURLOPT_HEADERFUNCTION, &on_header) &&
            set(h, CURLOPT_HEADERDATA, static_cast<void*>(&impl->transfer)) &&
            set(h, CURLOPT_WRITEFUNCTION, &on_body) &&
            set(h, CURLOPT_WRITEDATA, static_cast<void*>(&impl->transfer)) &&
            set(h, CURLOPT_PREREQFUNCTION, &Impl::before_request) &&
            set(h, CURLOPT_PREREQDATA, static_cast<void*>(impl.get()));
  if (ok && impl->connections && impl->connections->impl_->share) {
    ok = set(h, CURLOPT_SHARE, impl->connections->impl_->share.get());
  }
  if (ok && !options.ca_file.empty()) ok = set(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (ok && impl->connect_to) ok = set(h, CURLOPT_CONNECT_TO, impl->connect_to.get());
  // libcurl has no "no limit" for connecting: 0 means its built-in 300 seconds.
  if (ok && options.connect_timeout_s > 0) {
    ok = set(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  }
  if (ok && options.stall_timeout_s > 0) {
    ok = set(h, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
         set(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  }
  if (ok && cookie_jar) ok = set(h, CURLOPT_COOKIEFILE, "");
  if (!ok) return std::unexpected(build_error("failed to initialise the HTTP client"));
  return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::seed_session_cookies(std::string_view cookie_text, std::string_view host) {
  if (!impl_ || !impl_->cookie_jar) return;
  // The cookie's domain is the bare host name, without a port.
  std::string domain;
  {
    Url url(curl_url());
    const std::string base = fmt::format("http://{}/", normalise_url_text(host));
    if (url && curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
      domain = url_part(url.get(), CURLUPART_HOST);
    }
  }
  if (domain.empty() || has_control_bytes(domain)) return;
  domain = ascii_lowercase(domain);

  std::size_t start = 0;
  while (start <= cookie_text.size()) {
    const std::size_t end = std::min(cookie_text.find(';', start), cookie_text.size());
    const std::string_view part =
        text::trim_unicode_whitespace(cookie_text.substr(start, end - start));
    start = end + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text::trim_unicode_whitespace(part.substr(0, eq));
    const std::string_view value = text::trim_unicode_whitespace(part.substr(eq + 1));
    if (name.empty() || has_control_bytes(name) || has_control_bytes(value)) continue;
    // Netscape cookie-file line: host-only, path "/", not secure, session (expiry 0).
    const std::string line = fmt::format("{}\tFALSE\t/\tFALSE\t0\t{}\t{}", domain, name, value);
    curl_easy_setopt(impl_->handle.get(), CURLOPT_COOKIELIST, line.c_str());
    impl_->secrets.emplace_back(value);
  }
}

std::expected<CURLcode, Error> Client::Impl::exchange(const std::string& url,
                                                      curl_slist* header_list) {
  CURL* h = handle.get();
  error_buffer[0] = '\0';
  transfer = Transfer{};
  guard = ResendGuard{};
  transfer.max_body = max_body;
  if (!set(h, CURLOPT_URL, url.c_str()) || !set(h, CURLOPT_HTTPHEADER, header_list)) {
    return std::unexpected(build_error("builder error: invalid URL"));
  }
  const CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  return code;
}

std::expected<Response, Error> Client::Impl::perform(std::string_view url_text,
                                                     const Headers& headers,
                                                     std::vector<std::string> extra_headers,
                                                     bool post) {
  auto url = prepare_url(url_text);
  if (!url) return std::unexpected(url.error());
  CURL* h = handle.get();

  std::vector<std::string> call_secrets = secrets;
  call_secrets.push_back(query_of(*url));
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      return std::unexpected(build_error("builder error: invalid header name"));
    }
    if (!valid_header_value(value)) {
      return std::unexpected(
          build_error(fmt::format("builder error: invalid value for header {}", name)));
    }
    call_secrets.push_back(value);
  }
  // The header lines of one request; on a hop to another origin the caller's credentials
  // (Authorization, Cookie) stay behind, and a request turned into a GET drops its body's type.
  auto header_list = [&](bool other_origin, bool as_get) -> std::optional<Slist> {
    Slist list;
    auto append = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      (void)list.release();
      list.reset(next);
      return true;
    };
    for (const auto& [name, value] : headers) {
      if (other_origin && (iequals(name, "authorization") || iequals(name, "cookie"))) continue;
      if (as_get && iequals(name, "content-type")) continue;
      // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
    }
    for (const std::string& line : extra_headers) {
      if (!append(line)) return std::nullopt;
    }
    return list;
  };

  const std::string first_url = *url;
  std::string current = first_url;
  bool posting = post;
  for (int hops = 0;; ++hops) {
    auto list = header_list(!same_origin(first_url, current), post && !posting);
    if (!list) return std::unexpected(build_error("builder error: out of memory"));
    const auto exchanged = exchange(current, list->get());
    if (!exchanged) return std::unexpected(exchanged.error());
    const CURLcode code = *exchanged;

    Response response;
    response.status = transfer.status;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      response.url = effective;
    }
    response.headers = std::move(transfer.headers);
    const bool redirect = is_followed_redirect(response.status, response.headers);

    if (code != CURLE_OK) {
      if (guard.refused) {
        // The failure of the attempt that went out, in the words libcurl uses for it on a new
        // connection; a connection that ended without a byte of answer is its "Empty reply".
        const std::string text =
            guard.first_failure.empty() ? "Empty reply from server" : guard.first_failure;
        return std::unexpected(transport_error(scrub(text, call_secrets)));
      }
      Error error = transfer.failure == Transfer::Failure::too_large
                        ? transport_error(too_large_text(max_body))
                    : transfer.failure == Transfer::Failure::out_of_memory
                        ? transport_error("out of memory while reading the answer")
                        : curl_error(code, call_secrets);
      // The final answer's headers arrived and only its body failed: the caller decides what
      // an unreadable body means. Anything earlier (no answer yet, a redirect whose body broke
      // off) is a failure of the request itself.
      if (!transfer.headers_complete || redirect) return std::unexpected(std::move(error));
      error.kind = Error::Kind::Body;
      response.body_error = std::move(error);
      return response;
    }

    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
      response.status = status;
    }
    if (!redirect) {
      response.body = std::move(transfer.body);
      return response;
    }

    // libcurl resolves the Location against the request's URL without following it.
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
      return std::unexpected(transport_error("the redirect's Location is not a usable URL"));
    }
    if (hops == MAX_REDIRECTS) {
      return std::unexpected(
          transport_error(fmt::format("Maximum ({}) redirects followed", MAX_REDIRECTS)));
    }
    auto next = check_redirect(current, target, post);
    if (!next) return std::unexpected(transport_error(scrub(next.error(), call_secrets)));
    // 301, 302 and 303 turn a POST into a GET, as browsers do; 307 and 308 repeat it.
    if (posting && (response.status == 301 || response.status == 302 || response.status == 303)) {
      if (!set(h, CURLOPT_HTTPGET, 1L)) {
        return std::unexpected(build_error("builder error: cannot prepare GET"));
      }
      posting = false;
    }
    current = std::move(*next);
  }
}

std::expected<Response, Error> Client::get(std::string_view url, const Headers& headers) {
  if (!set(impl_->handle.get(), CURLOPT_HTTPGET, 1L)) {
    return std::unexpected(build_error("builder error: cannot prepare GET"));
  }
  return impl_->perform(url, headers, {}, /*post=*/false);
}

std::expected<Response, Error> Client::post_form(std::string_view url, const Fields& fields,
                                                 const Headers& headers) {
  Headers all = headers;
  const bool has_type = std::ranges::any_of(
      headers, [](const auto& header) { return iequals(header.first, "content-type"); });
  if (!has_type) all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return post(url, form_urlencode(fields), all);
}

std::expected<Response, Error> Client::post(std::string_view url, std::string body,
                                            const Headers& headers) {
  CURL* h = impl_->handle.get();
  if (!set(h, CURLOPT_POST, 1L) ||
      !set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ||
      !set(h, CURLOPT_COPYPOSTFIELDS, body.c_str())) {
    return std::unexpected(build_error("builder error: cannot prepare POST"));
  }
  // No "Expect: 100-continue" round trip for large bodies: the body goes out at once.
  return impl_->perform(url, headers, {"Expect:"}, /*post=*/true);
}

}  // namespace http
