#pragma once

#include "qelto_service/qelto_service.hpp"
#include "support/standin.hpp"

namespace qelto::test {

// The service as the client reaches the stand-in: host qelto.test over its connect-to entries,
// with the test CA trusted.
inline qelto_service::ServiceConfig standin_service(const Standin& standin) {
  qelto_service::ServiceConfig c;
  c.host = "qelto.test";
  c.http.ca_file = Standin::ca_file();
  c.http.connect_to = standin.connect_to();
  return c;
}

}  // namespace qelto::test
