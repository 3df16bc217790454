#pragma once

// The one HTTP layer of the application: every request to the work-order service and to the AI
// endpoint goes through a Client built here. Nothing outside this module touches libcurl.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The open connections, TLS sessions and name look-ups of one run of requests (a batch command's
// whole run, say). Clients created with the same cache send their requests over each other's idle
// connections to the same scheme, host and port instead of opening new ones, and resume each
// other's TLS sessions. Nothing else is shared: every client keeps its own cookie jar, options
// and answers. Idle connections stay open until the cache is destroyed and the last client made
// with it is gone. Safe to use from several threads.
class ConnectionCache {
 public:
  // Never fails: without the memory for a cache, every client keeps its own connections.
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

 private:
  friend class Client;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Options {
  std::string ca_file;                  // PEM bundle used instead of the system's; empty = system
  std::vector<std::string> connect_to;  // curl --connect-to entries
  long connect_timeout_s = 0;           // 0 = none
  long stall_timeout_s = 0;             // abandon a transfer below 1 byte/s for this long; 0 = none
  // Where the client takes its connections from and leaves them; null: a connection cache of the
  // client's own, closed with it.
  std::shared_ptr<ConnectionCache> connections;
  // An answer body longer than this fails the request as soon as the limit is passed (the rest
  // is not read); 0 = no limit.
  std::size_t max_body_bytes = 0;
};

// A failure of the client itself: request building, sending, TLS, redirects, reading.
// `message` is the text the user sees after the caller's prefix; it never holds a cookie, a token
// or a key.
struct Error {
  enum class Kind {
    Build,      // the request could not be made (client set-up, URL, headers): nothing was sent
    Transport,  // connecting, TLS, sending, a refused or endless redirect, an answer cut short
    Body,       // the final answer's body could not be read to the end (Response::body_error)
    Status,     // never made by the client: a caller counting a final status as a failure
  };
  std::string message;
  Kind kind = Kind::Transport;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string url;   // final URL after redirects
  Headers headers;   // the final answer's headers, in order, names as received
  std::string body;  // raw bytes; empty when body_error is set
  // Set when the final answer's headers arrived but its body could not be read to the end
  // (connection dropped, stalled past the stall time-out, longer than max_body_bytes).
  std::optional<Error> body_error;

  // First header of that name (ASCII case-insensitive), value as received.
  std::optional<std::string> header(std::string_view name) const;
};

// application/x-www-form-urlencoded serializer of the WHATWG URL standard.
std::string form_urlencode(const Fields& fields);

// Body text decoding: BOM (UTF-8, UTF-16LE/BE) first, then the Content-Type charset when
// known, then UTF-8; lossy.
std::string decode_text(const Response& response);

// The path of an absolute URL ("/a/b" of "https://host/a/b?q"); empty when it does not parse.
std::string url_path(std::string_view url);

// Standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view reason_phrase(long status);
// "HTTP status client error (404 Not Found) for url (https://host/path)": the text of a status
// failure, for callers that treat a status as an error. User info, query and fragment of the URL
// are left out; an empty url leaves out the whole "for url" part.
std::string status_error_text(long status, std::string_view url = {});

class Client {
 public:
  // cookie_jar: keep an in-memory cookie store for this client's requests (cookies set by any
  // answer are sent on later requests and redirect hops of this client only).
  static std::expected<Client, Error> create(const Options& options, bool cookie_jar);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Seeds the jar from a stored Set-Cookie text: split at ";", each part trimmed of Unicode white
  // space, every name=value part stored as a host-only session cookie for `host` with path "/",
  // not secure; other parts skipped. Needs cookie_jar.
  void seed_session_cookies(std::string_view cookie_text, std::string_view host);

  // Requests follow up to 10 redirects (one more fails), over http and https only; the URL must be
  // absolute http(s). Header names must be tokens and values free of control characters (CR, LF)
  // or the request fails before anything is sent. Failures to connect, TLS failures, too many
  // redirects and redirects to other schemes are errors; any status is a Response.
  // A request is sent once: an idle connection that the server has closed is replaced before the
  // request goes out, but a request that went out on a kept connection and got no answer fails
  // as it would have on a new one, and is not sent again.
  std::expected<Response, Error> get(std::string_view url, const Headers& headers = {});
  std::expected<Response, Error> post_form(std::string_view url, const Fields& fields,
                                           const Headers& headers = {});
  // Sends `body` as it is; the caller names its content type in `headers`.
  std::expected<Response, Error> post(std::string_view url, std::string body,
                                      const Headers& headers);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
