// The HTTP/2 side of BrowserTransport: one Chrome-shaped HTTP/2 connection
// per origin, shared by the requests to it. Built against the HTTP/2 client
// when it is part of the build; otherwise HaveHTTP2() is false and the TLS
// hello offers only "http/1.1".
#pragma once

#include <map>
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
// True when a request failed before the server could have seen it (the
// connection was going away): it may go again on a new connection.
bool H2Unsent(const Error& err);

// One HTTP/2 client connection (opaque here).
struct H2Session;

class H2Sessions {
 public:
  // The usable session for `origin`, or none.
  std::shared_ptr<H2Session> get(const std::string& origin);
  // Starts a session over `tls` (taken over; closed on failure) and keeps it for `origin`.
  Task<Result<std::shared_ptr<H2Session>>> start(const Ctx& ctx, const std::string& origin,
                                                 std::unique_ptr<tls::TlsConn> tls);
  // Closes every session; drain() then waits until the closed ones have ended.
  void closeAll();
  Task<void> drain();

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<H2Session>>> sessions_;
  std::vector<std::shared_ptr<H2Session>> closed_;
};

// One request on a session; the body is the stream, closing it ends the stream.
Task<Result<Response>> H2RoundTrip(Ctx ctx, std::shared_ptr<H2Session> s, const Request& req, const Target& t);

}  // namespace sb::wire::browser
