// An HTTP/2 client connection over an established byte stream (TLS with
// ALPN "h2"), shaped like Chrome's on the wire.
//
// The frame codec is nghttp2, driven without I/O: this layer reads the
// transport, feeds the bytes in, and writes what the codec produces. One
// strand runs the reader, the writer and every timer of a connection; the
// public calls may come from any executor and hop onto that strand.
//
//   auto c = co_await Connection::Start(ctx, std::move(tlsConn));
//   Request req;  req.authority = "example.org";  req.path = "/";
//   auto s = co_await (*c)->Open(ctx, std::move(req));
//   auto head = co_await (*s)->response(ctx);     // status and headers
//   co_await (*s)->read(buf);                     // body, then errs::kEOF
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"

namespace sb::wire::http2 {

struct Header {
  Header() = default;
  Header(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  std::string name, value;  // names lower-case
};

struct Request {
  Request() = default;
  std::string method = "GET", scheme = "https", authority, path = "/";
  std::vector<Header> headers;  // regular headers, sent in this order
  bool hasBody = false;         // false: HEADERS carries END_STREAM
  uint32_t dataPiece = 0;       // when set, request DATA frames carry at most this many bytes
};

struct Response {
  Response() = default;
  int status = 0;
  std::vector<Header> headers;  // in the order received, pseudo-headers removed
};

// The browser's HTTP/2 constants. The client announces `settings` in this
// order with these values, opens the connection window by `connWindow`, and
// sends pseudo-headers in `pseudo` order.
struct Profile {
  uint32_t headerTable = 65536;
  uint32_t enablePush = 0;
  uint32_t streamWindow = 6291456;
  uint32_t maxHeaderList = 262144;
  uint32_t connWindow = 15663105;                  // WINDOW_UPDATE increment on stream 0
  std::vector<uint16_t> settings{1, 2, 4, 6};      // identifiers, in order
  std::vector<std::string> pseudo{":method", ":authority", ":scheme", ":path"};
  // Regular fields of a navigation, then of any other request, in the
  // browser's order; names on neither list come last (see OrderHeaders).
  std::vector<std::string> navigate{"sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform",
                                    "upgrade-insecure-requests", "user-agent", "accept", "sec-fetch-site",
                                    "sec-fetch-mode", "sec-fetch-user", "sec-fetch-dest", "accept-encoding",
                                    "accept-language", "priority"};
  std::vector<std::string> other{"content-length", "pragma", "cache-control", "sec-ch-ua-platform", "user-agent",
                                 "sec-ch-ua", "sec-ch-ua-mobile", "accept", "origin", "sec-fetch-site",
                                 "sec-fetch-mode", "sec-fetch-dest", "referer", "accept-encoding",
                                 "accept-language", "cookie", "priority"};
  uint32_t maxDataFrame = 16384;                   // DATA payload never larger
};

// The Chrome/Edge profile.
const Profile& h2Profile();
// The Chrome/Edge profile for "", "chrome" and "edge" (any case); none otherwise.
const Profile* h2ProfileFor(std::string_view fingerprint);

struct Options {
  Options() = default;
  Profile profile = h2Profile();
  // A silent connection is pinged after this long; 0 = never.
  Duration readIdle{};
  // The connection is given up (kPingLost) when a ping is not answered in time; 0 = 15 s.
  Duration pingTimeout{};
  // Closed after this long with no open stream; 0 = never.
  Duration idleTimeout{};
  // The preface waits this long for a first request (or ping) to leave in
  // the same write, as the browser's does; 0 = sent at once.
  Duration prefaceHold = std::chrono::milliseconds(50);
  // Response header block cap (decoded name + value bytes, + 32 per field);
  // a larger block resets that stream with kHeadersTooLarge.
  uint32_t maxResponseHeaders = 262144;
  // Told the name of each counted error ("conn_close_lost_ping", ...).
  std::function<void(std::string_view)> onCountedError;
};

// Errors. Stream and connection failures wrap one of these (test with is()).
extern const Error kGoaway;            // "http2: the server is shutting the connection down (GOAWAY)"
extern const Error kRefusedStream;     // "http2: the server refused the stream"
extern const Error kStreamReset;       // "http2: stream reset"
extern const Error kConnUnusable;      // "http2: the connection can take no new stream"
extern const Error kConnClosed;        // "http2: connection closed"
extern const Error kProtocol;          // "http2: protocol error"
extern const Error kHeadersTooLarge;   // "http2: response header block too large"
extern const Error kPingLost;          // "http2: ping not answered in time"

// The RST_STREAM / GOAWAY error code carried by an error from this layer, if any.
std::optional<uint32_t> ErrorCode(const Error& err);
// True when a request failed before the server could have processed it:
// REFUSED_STREAM, above a GOAWAY's last stream, or no usable connection.
bool Unsent(const Error& err);

// One request stream as a byte stream: read = response body (errs::kEOF at
// its end), write = request body, closeWrite = END_STREAM. close() resets the
// stream (CANCEL) when it has not ended.
class Stream : public sb::Conn {
 public:
  // The response head (status and headers); waits for it.
  virtual Task<Result<Response>> response(Ctx ctx) = 0;
  virtual uint32_t id() const = 0;
  // Ends the stream with RST_STREAM and `code` (default CANCEL = 8).
  virtual void reset(uint32_t code = 8) = 0;
};

// One client connection over an established (TLS, ALPN h2) byte stream.
// Dropping the last reference to it closes it (its streams then fail).
class Connection {
 public:
  struct Impl;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the preface (SETTINGS, WINDOW_UPDATE) and starts the reader and
  // writer on a strand of the caller's executor. Does not wait for the
  // server's SETTINGS.
  static Task<Result<std::shared_ptr<Connection>>> Start(Ctx ctx, ConnPtr transport, Options opts = {});

  // Opens a request stream (HEADERS sent; for hasBody, write the body on the
  // stream and closeWrite it). Fails with kConnUnusable / kGoaway when the
  // connection can take no new stream; `ctx` bounds only the opening.
  Task<Result<std::shared_ptr<Stream>>> Open(Ctx ctx, Request req);
  // A PING round trip; fails when `ctx` ends first or the connection dies.
  Task<Error> Ping(Ctx ctx);
  // GOAWAY: open streams finish, no new ones start; the connection closes
  // when the last stream ends.
  void Shutdown();
  // Closes at once: open streams fail with kConnClosed (or `why`).
  void Close();
  void Close(Error why);

  // Not closed, not GOAWAY'd (either side), stream ids left.
  bool Usable() const;
  // Atomically reserves a request slot for a later Open (false when not
  // usable or the server's concurrency limit is reached); Open consumes one
  // reservation when there is one.
  bool Reserve();
  // Streams open or reserved.
  int activeStreams() const;
  // Why the connection ended; no error while it runs.
  Error closedError() const;
  // Waits until the connection has ended (returns closedError()).
  Task<Error> Done();

  // Transport addresses.
  std::string localAddress() const;
  std::string remoteAddress() const;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sb::wire::http2
