#pragma once

// Helpers shared by the files of the HTTP layer; not part of its interface.

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "owned/owned.hpp"

namespace http {

std::string_view trim_ascii_whitespace(std::string_view s);

// scheme://host[:port]/path of a URL, for error texts: user info, query and fragment left out.
// Empty when the text does not parse as a URL.
std::string url_for_messages(std::string_view url);

// libcurl's process-wide set-up, done once before the first handle is made.
void global_init();

// A libcurl share of connections, TLS sessions and DNS entries, with one lock per kind of data.
struct ConnectionCache::Impl {
  // Declared first so that they outlive the share: cleaning it up takes a lock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  qelto::owned<CURLSH, curl_share_cleanup> share;  // null when it could not be set up

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept;
};

}  // namespace http
