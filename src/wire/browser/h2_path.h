// The HTTP/2 side of BrowserTransport: one Chrome-shaped HTTP/2 connection
// per request, closed with the response body. Built against the HTTP/2 client
// when it is part of the build; otherwise HaveHTTP2() is false and the TLS
// hello offers only "http/1.1".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "wire/browser/transport.h"
#include "wire/browser/url.h"

namespace sb::wire::browser {

bool HaveHTTP2();

// One HTTP/2 client connection (opaque here).
struct H2Session;

// The sessions a transport started, so that it can close them and wait for
// them when it ends; ended ones are dropped as new ones start.
class H2Sessions {
 public:
  // Starts a session over `tls` (taken over; closed on failure) and keeps it.
  Task<Result<std::shared_ptr<H2Session>>> start(const Ctx& ctx, std::unique_ptr<tls::TlsConn> tls);
  // Closes every session; drain() then waits until all of them have ended.
  void closeAll();
  Task<void> drain();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<H2Session>> sessions_;
};

// The one request of a session. On failure the session is closed; on
// success closing the body ends the stream and closes the session.
Task<Result<Response>> H2RoundTrip(Ctx ctx, std::shared_ptr<H2Session> s, const Request& req, const Target& t);

}  // namespace sb::wire::browser
