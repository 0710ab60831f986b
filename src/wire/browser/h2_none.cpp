// Builds without the HTTP/2 client: HTTP/1.1 only.
#include "wire/browser/h2_path.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire::browser {

// Holds nothing: in this build no session can ever be started.
struct H2Session {};

bool HaveHTTP2() { return false; }

Task<Result<std::shared_ptr<H2Session>>> H2Sessions::start(const Ctx&, std::unique_ptr<tls::TlsConn> tls) {
  // The TLS connection passed in is closed before failing, because start takes it over.
  tls->close();
  co_return Error::New("browser transport: HTTP/2 not built");
}

void H2Sessions::closeAll() {}
Task<void> H2Sessions::drain() { co_return; }

Task<Result<Response>> H2RoundTrip(Ctx, std::shared_ptr<H2Session>, const Request&, const Target&) {
  co_return Error::New("browser transport: HTTP/2 not built");
}

}  // namespace sb::wire::browser
