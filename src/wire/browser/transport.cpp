/*
 * Sends one HTTP request over a connection dialed for it alone. RoundTrip checks the URL, method
 * and headers, dials (PlainDial unless Dial is set) and, for https, runs the Chrome-style TLS
 * handshake; when ALPN picks "h2" the TLS connection goes to the transport's HTTP/2 sessions.
 * Otherwise it is wrapped in a OneConnection, and H1RoundTrip writes a "Connection: close" head,
 * reads until the response head is parsed, and returns an H1Body that streams the rest through the
 * same ResponseReader. A Watch, moved from the exchange into its body, closes the connection when
 * the request context ends and flags it, so failed reads report the context's error rather than
 * the socket's.
 */
#include "wire/browser/transport.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/runtime.h"
#include "core/socket_conn.h"
#include "core/text.h"
#include "wire/browser/h2_path.h"
#include "wire/browser/response_reader.h"
#include "wire/browser/url.h"
#include "wire/tls/cert.h"
#include "wire/tls/secure_dial.h"
#include "wire/tls/session_cache.h"

namespace sb::wire::browser {

namespace asio = boost::asio;
using asio::ip::tcp;

const Error kNoURL = Error::New("browser transport: no URL");
const Error kOneConnection = Error::New("browser transport: one connection per request");

// std::exchange leaves conn_ null, so a second take, or one after retire(), reaches the
// kOneConnection branch.
Result<std::shared_ptr<Conn>> OneConnection::take() {
  if (!conn_) return kOneConnection;
  return std::exchange(conn_, nullptr);
}

namespace {

// Size of every read buffer, for the head reads and for each body read. kAttemptLimit bounds each
// address PlainDial tries except the last.
constexpr size_t kReadChunk = 64 * 1024;
constexpr Duration kAttemptLimit = std::chrono::seconds(4);

// "host:port" or "[v6]:port" split into its parts.
Result<std::pair<std::string, uint16_t>> SplitHostPort(const std::string& address) {
  // Splitting at the last colon lets "[::1]:443" give host "::1" and port 443; brackets are
  // stripped only when they sit at both ends.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port", address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  std::string ps = address.substr(colon + 1);
  // The five-digit cap keeps stoi from overflowing; "99999" passes here and is rejected just
  // below. A port of 0 is accepted.
  if (ps.empty() || ps.size() > 5 || !std::all_of(ps.begin(), ps.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Errorf("address %s: invalid port", address);
  port = std::stoi(ps);
  if (port > 65535) return Errorf("address %s: invalid port", address);
  return std::make_pair(host, static_cast<uint16_t>(port));
}

Task<Result<tcp::socket>> ConnectTo(Ctx ctx, tcp::endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  // The socket is held by a shared_ptr so the cancel hook's closure keeps it alive; the cancel is
  // posted to the socket's executor instead of running on whatever thread ends the context.
  auto sock = std::make_shared<tcp::socket>(ex);
  if (auto ec = OpenCloexec(*sock, ep.protocol()); ec) co_return Error::FromCode(ec);
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);
  auto hook = ctx->onCancel([sock, ex] {
    asio::post(ex, [sock] {
      boost::system::error_code e;
      sock->cancel(e);
    });
  });
  auto [ec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  hook.release();
  // The context is checked before the connect error, so a cancelled attempt reports the context's
  // error and not operation_aborted.
  if (ctx->done()) co_return ctx->err();
  if (ec) co_return Error::FromCode(ec);
  co_return std::move(*sock);
}

// A header name is a token; a value has no line breaks or NULs.
bool ValidField(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Rejects controls, space, DEL, any byte above 126 and the separator characters; RoundTrip
    // also checks the method through here with an empty value.
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  for (unsigned char c : value) {
    // Values may hold tab and bytes of 128 and above, but no other control byte and no DEL.
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace

Task<Result<ConnPtr>> PlainDial(const Ctx& ctx, const std::string& network, const std::string& address) {
  if (network != "tcp") co_return Errorf("dial %s %s: unsupported network", network, address);
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto [host, port] = *hp;
  std::vector<tcp::endpoint> eps;
  boost::system::error_code aec;
  // An IP literal skips the resolver and gives a single endpoint.
  auto ip = asio::ip::make_address(host, aec);
  if (!aec) {
    eps.emplace_back(ip, port);
  } else {
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(ex);
    // The resolver is cancelled from the executor when the context ends; the done() check below
    // then turns the failure into the context's error.
    auto hook = ctx->onCancel([resolver, ex] { asio::post(ex, [resolver] { resolver->cancel(); }); });
    auto [ec, results] =
        co_await resolver->async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    hook.release();
    if (ctx->done()) co_return Errorf("dial tcp %s: %w", address, ctx->err());
    if (ec) co_return Errorf("dial tcp %s: lookup %s: %v", address, host, Error::FromCode(ec));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  // Addresses are tried in the resolver's order; one that does not answer
  // holds up the next ones for kAttemptLimit at most.
  Error first;
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto& ep = eps[i];
    // (No conditional inside the co_await's expression: GCC 12 miscompiles it.)
    Ctx attempt = ctx;
    // The last address gets no limit of its own, only the caller's context. Example: three
    // addresses, the first silent for 4 s, the second refused, the third connects: the third's
    // socket is returned after about 4 s.
    if (i + 1 < eps.size()) attempt = Context::WithTimeout(ctx, kAttemptLimit);
    auto s = co_await ConnectTo(attempt, ep);
    if (s) co_return WrapSocket(std::move(*s));
    // Only the first failure is kept; it is the one wrapped in the final error.
    if (!first) first = s.error();
    // Stops when the caller's context ended; an attempt's own timeout moves on to the next
    // address.
    if (ctx->done()) break;
  }
  // Reached when the resolver returned no endpoints.
  if (!first) first = Error::New("no addresses");
  co_return Errorf("dial tcp %s: %w", address, first);
}

Task<Result<std::unique_ptr<tls::TlsConn>>> ChromeHandshake(const Ctx& ctx, ConnPtr conn,
                                                            const std::string& serverName,
                                                            std::shared_ptr<tls::TrustStore> roots) {
  tls::Config cfg;
  cfg.serverName = serverName;
  cfg.roots = std::move(roots);
  // Every handshake uses the process-wide session cache rather than a per-transport one.
  cfg.sessionCache = tls::SessionCache::Shared();
  co_return co_await handshakeTLSWith(ctx, std::move(conn), !HaveHTTP2(), "chrome", std::move(cfg));
}

// The HTTP/2 connections a transport started.
struct BrowserTransport::Live {
  // The HTTP/2 sessions RoundTrip starts; the destructor and Shutdown close them all.
  H2Sessions h2;
};

namespace {

// Closes the connection when the request's context ends; `ended` tells the
// readers why their read failed.
struct Watch {
  // Shared so the cancel closure and the H1Body the Watch is moved into read the same flag.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  CancelHook hook;
  void arm(const Ctx& ctx, const std::shared_ptr<Conn>& c) {
    hook = ctx->onCancel([c, e = ended] {
      // Set before closing, so a read that fails because of this close already sees ended as true.
      e->store(true);
      c->close();
    });
  }
};

// pending_ holds decoded body bytes not yet handed out, starting with those that arrived along
// with the head; pos_ is how far into it the caller has read.
class H1Body : public Body {
 public:
  H1Body(Ctx ctx, std::shared_ptr<Conn> conn, std::unique_ptr<ResponseReader> reader, std::string first,
         Watch watch)
      : ctx_(std::move(ctx)),
        conn_(std::move(conn)),
        reader_(std::move(reader)),
        pending_(std::move(first)),
        watch_(std::move(watch)) {}
  ~H1Body() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return errs::kClosed;
      // Buffered bytes come before any stored failure, so what was decoded before an error is
      // still delivered. Example: a 10-byte buf and 25 pending bytes give reads of 10, 10 and 5,
      // then pending_ is cleared.
      if (pos_ < pending_.size()) {
        size_t n = std::min(buf.size(), pending_.size() - pos_);
        std::memcpy(buf.data(), pending_.data() + pos_, n);
        pos_ += n;
        if (pos_ == pending_.size()) {
          pending_.clear();
          pos_ = 0;
        }
        co_return n;
      }
      // failed_ sticks: every later read returns the same error.
      if (failed_) co_return failed_;
      if (reader_->done()) co_return errs::kEOF;
      rbuf_.resize(kReadChunk);
      auto n = co_await conn_->read(rbuf_);
      if (!n) {
        if (n.error().is(errs::kEOF)) {
          // The reader's verdict on EOF, error or none, is kept in failed_ and acted on by the
          // checks at the top of the loop.
          failed_ = reader_->feedEOF();
          continue;
        }
        // When the Watch closed the connection, the context's error replaces the socket's.
        failed_ = *watch_.ended ? ctx_->err() : n.error();
        continue;
      }
      // A chunk that adds nothing to pending_ just sends the loop back for another read.
      if (Error e = reader_->feed(std::string_view(reinterpret_cast<char*>(rbuf_.data()), *n), pending_); e) {
        failed_ = e;
      }
    }
  }

  void close() override {
    // Idempotent; the destructor calls it too. Releasing the hook first means a context ending
    // later no longer touches the connection.
    if (closed_) return;
    closed_ = true;
    watch_.hook.release();
    conn_->close();
  }

 private:
  Ctx ctx_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<ResponseReader> reader_;
  std::string pending_;
  size_t pos_ = 0;
  Watch watch_;
  std::vector<uint8_t> rbuf_;
  Error failed_;
  bool closed_ = false;
};

std::string RequestHead(const Request& req, const Target& t) {
  // Keep-alive is off: the connection serves this one request.
  std::string head = req.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.authority + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : req.headers.fields()) {
    // The caller's Host, Connection and Keep-Alive are dropped, compared case-insensitively, so
    // they cannot override the ones written above; other fields keep their order.
    if (EqualFold(name, "Host") || EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive")) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

// The one exchange on an HTTP/1.1 connection, taken from `one`. On failure
// the connection is closed; on success closing the body closes it.
Task<Result<Response>> H1RoundTrip(Ctx ctx, OneConnection& one, const Request& req, const Target& t) {
  auto taken = one.take();
  if (!taken) co_return taken.error();
  std::shared_ptr<Conn> conn = std::move(*taken);
  Watch watch;
  watch.arm(ctx, conn);
  // Tells a server that closed without sending anything (kEOF) from one that stopped partway
  // through the head (kUnexpectedEOF).
  bool sawBytes = false;
  // Every failure closes the connection and reports the context's error if the Watch fired.
  auto fail = [&](Error e) -> Result<Response> {
    conn->close();
    if (*watch.ended) return ctx->err();
    return e;
  };
  std::string head = RequestHead(req, t);
  if (Error e = co_await conn->write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())); e)
    co_return fail(e);
  // The flag marks a HEAD request for the reader, whose response has no body.
  auto reader = std::make_unique<ResponseReader>(req.method == "HEAD");
  std::string body;
  std::vector<uint8_t> buf(kReadChunk);
  while (!reader->headDone()) {
    auto n = co_await conn->read(buf);
    if (!n) {
      if (n.error().is(errs::kEOF)) {
        Error e = reader->feedEOF();
        // A head that the EOF completes without error still gives a response.
        if (reader->headDone() && !e) break;
        co_return fail(sawBytes ? errs::kUnexpectedEOF : errs::kEOF);
      }
      co_return fail(n.error());
    }
    sawBytes = true;
    if (Error e = reader->feed(std::string_view(reinterpret_cast<char*>(buf.data()), *n), body); e)
      co_return fail(e);
  }
  Response r;
  r.status = reader->status();
  r.headers = reader->headers();
  // Version 10 reports "HTTP/1.0"; every other version is reported as "HTTP/1.1".
  r.proto = reader->version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // The Watch moves into the body, so the cancel hook stays armed until the body is closed.
  r.body = std::make_unique<H1Body>(ctx, conn, std::move(reader), std::move(body), std::move(watch));
  co_return r;
}

}  // namespace

BrowserTransport::BrowserTransport() : live_(std::make_shared<Live>()) {}
BrowserTransport::~BrowserTransport() { live_->h2.closeAll(); }

Task<void> BrowserTransport::Shutdown() {
  // Closes first so drain has sessions that are ending to wait for.
  live_->h2.closeAll();
  co_await live_->h2.drain();
}

Task<Result<Response>> BrowserTransport::RoundTrip(Request req) {
  if (req.url.empty()) co_return kNoURL;
  auto t = ParseTarget(req.url);
  if (!t) co_return t.error();
  if (t->scheme != "http" && t->scheme != "https") co_return Errorf("browser transport: unsupported scheme %q", t->scheme);
  if (t->host.empty()) co_return Errorf("browser transport: no host in %q", req.url);
  // An empty method becomes GET before it is validated.
  if (req.method.empty()) req.method = "GET";
  if (!ValidField(req.method, "")) co_return Errorf("browser transport: invalid method %q", req.method);
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidField(name, value)) co_return Errorf("browser transport: invalid header field %q", name);
  }
  Ctx ctx = req.ctx ? req.ctx : Context::Background();
  // An already-ended context fails before any dial.
  if (ctx->done()) co_return ctx->err();
  // Every request has a connection of its own.
  DialFn dial = Dial ? Dial : DialFn(PlainDial);
  auto c = co_await dial(ctx, "tcp", t->dialAddress());
  if (!c) co_return c.error();
  std::shared_ptr<Conn> conn;
  if (t->scheme == "https") {
    auto tc = co_await ChromeHandshake(ctx, std::move(*c), t->host, RootCAs);
    if (!tc) co_return tc.error();
    // With "h2" negotiated the exchange runs on an HTTP/2 session and the OneConnection path is
    // not used.
    if ((*tc)->state().alpn == "h2") {
      auto s = co_await live_->h2.start(ctx, std::move(*tc));
      if (!s) co_return s.error();
      co_return co_await H2RoundTrip(ctx, *s, req, *t);
    }
    conn = std::shared_ptr<Conn>(std::move(*tc));
  } else {
    conn = std::shared_ptr<Conn>(std::move(*c));
  }
  OneConnection one(std::move(conn));
  auto r = co_await H1RoundTrip(ctx, one, req, *t);
  // Drops the OneConnection's reference; on success the body holds its own and closes the
  // connection.
  one.retire();
  co_return r;
}

}  // namespace sb::wire::browser
