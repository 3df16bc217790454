#pragma once

// One owner type for every C handle: `owned<CURL, curl_easy_cleanup>`,
// `owned<PGresult, PQclear>`, `owned<gchar, g_free>`. Move-only; the release function runs once,
// in the destructor (or on reset), and never for a null handle.

#include <memory>

namespace qelto {

template <auto Release>
struct release_with {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Release(handle);
  }
};

template <typename T, auto Release>
using owned = std::unique_ptr<T, release_with<Release>>;

}  // namespace qelto
