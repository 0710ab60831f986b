// BrowserTransport: sends the system's own HTTP and HTTPS requests (catalogue
// and door fetches, probes) looking like Chrome on the wire: Chrome's TLS
// hello, HTTP/2 when the server picks it, HTTP/1.1 otherwise. The request's
// headers are the caller's own (see identity.h for a browser's set).
//
// Every request dials a connection of its own and nothing is kept for the
// next one: HTTP/1.1 requests say "Connection: close", and closing a
// response body closes its connection (for HTTP/2, the client connection
// that carried the one stream). Destroying a transport closes the HTTP/2
// connections still open; Shutdown also waits until they have ended.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/conn.h"
#include "core/context.h"
#include "core/result.h"
#include "wire/browser/headers.h"

namespace sb::wire::tls {
class TlsConn;
class TrustStore;
}  // namespace sb::wire::tls

namespace sb::wire::browser {

// A response body. Reading past its end gives errs::kEOF. The caller must
// close it; closing closes the connection beneath.
class Body {
 public:
  virtual ~Body() = default;
  virtual Task<Result<size_t>> read(std::span<uint8_t> buf) = 0;
  virtual void close() = 0;
};
using BodyPtr = std::unique_ptr<Body>;

struct Request {
  Request() = default;
  Request(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Bounds the whole exchange, the body included: when it ends, the
  // connection is closed and pending reads fail with its error. None: no bound.
  Ctx ctx;
};

struct Response {
  Response() = default;
  int status = 0;
  Headers headers;
  std::string proto;  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  BodyPtr body;       // set on success; the caller closes it
};

// Opens a connection to "host:port" (network "tcp").
using DialFn =
    std::function<Task<Result<ConnPtr>>(const Ctx& ctx, const std::string& network, const std::string& address)>;

// A plain TCP connection from an ordinary socket of the computer: no dial
// control hook, so it follows the computer's routes.
Task<Result<ConnPtr>> PlainDial(const Ctx& ctx, const std::string& network, const std::string& address);

extern const Error kNoURL;             // "browser transport: no URL"
extern const Error kOneConnection;     // "browser transport: one connection per request"

// The connection of one HTTP/1.1 exchange, handed out exactly once: a second
// take fails with kOneConnection, and so does a take after retire() (the
// exchange is over).
class OneConnection {
 public:
  explicit OneConnection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<std::shared_ptr<Conn>> take();
  void retire() { conn_.reset(); }

 private:
  std::shared_ptr<Conn> conn_;
};

class BrowserTransport {
 public:
  BrowserTransport();
  ~BrowserTransport();
  BrowserTransport(const BrowserTransport&) = delete;
  BrowserTransport& operator=(const BrowserTransport&) = delete;

  // How connections are opened; PlainDial when empty.
  DialFn Dial;
  // The roots a server certificate must chain to; the system's when empty.
  std::shared_ptr<tls::TrustStore> RootCAs;

  // Sends one request and returns the response head with its body as a
  // stream. Schemes "http" and "https".
  Task<Result<Response>> RoundTrip(Request req);

  // Closes the HTTP/2 connections still open and waits until all of them
  // (those whose bodies were closed too) have ended, so that nothing of
  // this transport is left running.
  Task<void> Shutdown();

  struct Live;

 private:
  std::shared_ptr<Live> live_;
};

// A TLS client handshake over `conn` (taken over; closed on failure) with the
// Chrome hello and the process-wide session cache, offering "h2" and
// "http/1.1". `roots` empty: the system's store.
Task<Result<std::unique_ptr<tls::TlsConn>>> ChromeHandshake(const Ctx& ctx, ConnPtr conn,
                                                            const std::string& serverName,
                                                            std::shared_ptr<tls::TrustStore> roots = nullptr);

}  // namespace sb::wire::browser
