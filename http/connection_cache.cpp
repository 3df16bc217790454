// The connection cache of one run: a libcurl share of connections, TLS sessions and DNS entries.
// Cookies are left out on purpose: every client keeps its own jar.

#include <cstddef>

#include "http/http.hpp"
#include "http/http_internal.hpp"

namespace http {

void ConnectionCache::Impl::lock(CURL*, curl_lock_data data, curl_lock_access,
                                 void* user) noexcept {
  static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void ConnectionCache::Impl::unlock(CURL*, curl_lock_data data, void* user) noexcept {
  static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

ConnectionCache::ConnectionCache() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share.reset(curl_share_init());
  CURLSH* share = impl_->share.get();
  if (share == nullptr) return;
  const bool ok =
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(impl_.get())) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  // A half set-up share is no use: clients then keep their own connections, as without a cache.
  if (!ok) impl_->share.reset();
}

ConnectionCache::~ConnectionCache() = default;

}  // namespace http
