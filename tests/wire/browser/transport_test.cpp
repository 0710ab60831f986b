// BrowserTransport against nginx on loopback: HTTPS with HTTP/1.1 and with
// HTTP/2, plain HTTP, one connection per request closed with its body, the
// request's context bounding the body, and the refusals that need no server.
#include "wire/browser/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/pipe.h"
#include "core/runtime.h"
#include "wire/browser/h2_path.h"
#include "wire/browser/url.h"
#include "wire/tls/cert.h"
#include "wire/tls/tls_conn.h"
#include "web_peers.h"

namespace sb::wire::browser {
namespace {

using testing::NginxSite;
using testing::Relay;
using testing::StallServer;

// A bare if statement, so it must stand alone as a statement. GTEST_SKIP returns from the test
// body, so nothing after it runs when nginx is absent.
#define NEED_NGINX() \
  if (!NginxSite::Available()) GTEST_SKIP() << "nginx is not installed"

// Loads the throw-away CA that signs nginx's certificate, reading the file on each call. A load
// failure throws rather than returning, so a broken test PKI stops the test instead of showing up
// as a certificate refusal.
std::shared_ptr<tls::TrustStore> TestRoots() {
  auto r = tls::TrustStore::FromPEMFile(NginxSite::caPath());
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

// Counts the connections the transport opens.
DialFn Counting(std::shared_ptr<std::atomic<int>> n) {
  // The shared_ptr capture keeps the counter alive as long as the transport holds the dial
  // function. The count goes up before dialing, so failed dials are counted too.
  return [n](const Ctx& ctx, const std::string& network, const std::string& address) -> Task<Result<ConnPtr>> {
    ++*n;
    co_return co_await PlainDial(ctx, network, address);
  };
}

// Reads 16 KiB at a time; EOF ends the loop successfully, and any other error is returned instead
// of the bytes. The limit is checked after each append, so the result can exceed it by up to one
// chunk: with limit 10 and a 16384-byte read, all 16384 bytes come back.
Task<Result<std::string>> ReadAll(Body& b, size_t limit = 1 << 30) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await b.read(buf);
    if (!n) {
      if (n.error().is(errs::kEOF)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
    if (out.size() > limit) co_return out;
  }
}

// When RoundTrip fails, only err is set and status stays 0; when only the body read fails, status,
// proto and headers are still filled.
struct Got {
  Error err;
  int status = 0;
  std::string proto;
  std::string body;
  Headers headers;
};

// Sends User-Agent "test/1", which the /hello and /proto locations echo back. Headers are copied
// before the body is read, and the body is closed before returning, so each call ends its own
// connection. A null ctx is passed through as given.
Task<Got> Get(BrowserTransport& t, std::string url, Ctx ctx = nullptr) {
  Request req("GET", std::move(url));
  req.headers.add("User-Agent", "test/1");
  req.ctx = std::move(ctx);
  Got g;
  auto r = co_await t.RoundTrip(std::move(req));
  if (!r) {
    g.err = r.error();
    co_return g;
  }
  g.status = r->status;
  g.proto = r->proto;
  g.headers = r->headers;
  auto b = co_await ReadAll(*r->body);
  r->body->close();
  if (!b) g.err = b.error();
  else g.body = *b;
  co_return g;
}

// Two server blocks on one root: port(0) speaks TLS (with http2 when asked) and port(1) plain
// HTTP. keepalive_requests 100 lets nginx keep connections open, so a fresh connection per request
// comes from the client. /conn answers nginx's connection serial number, then the request's
// Connection header.
std::string Site(const NginxSite::Site& s, bool h2) {
  std::string listen = h2 ? " ssl http2" : " ssl";
  return " server {\n  listen 127.0.0.1:" + std::to_string(s.port(0)) + listen +
         ";\n  ssl_certificate " + s.cert() + ";\n  ssl_certificate_key " + s.key() +
         ";\n  root " + s.root() + ";\n  keepalive_requests 100;\n"
         "  location = /hello { add_header X-Seen $http_user_agent; }\n"
         "  location = /proto { return 200 \"$server_protocol $http_user_agent\"; }\n"
         "  location = /conn { return 200 \"$connection $http_connection\"; }\n }\n"
         " server {\n  listen 127.0.0.1:" + std::to_string(s.port(1)) + ";\n  root " + s.root() + ";\n }\n";
}

TEST(BrowserTransport, HTTPSOverHTTP11OneConnectionPerRequest) {
  NEED_NGINX();
  NginxSite site(2, [](const NginxSite::Site& s) { return Site(s, false); });
  site.put("hello", "hello over tls");
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto dials = std::make_shared<std::atomic<int>>(0);
    BrowserTransport t;
    t.RootCAs = TestRoots();
    t.Dial = Counting(dials);
    // The host is localhost, the name the transport checks the test certificate against.
    std::string base = "https://localhost:" + std::to_string(site.port(0));
    for (int i = 0; i < 2; ++i) {
      auto g = co_await Get(t, base + "/hello");
      EXPECT_FALSE(g.err) << g.err.message();
      EXPECT_EQ(g.status, 200);
      EXPECT_EQ(g.proto, "HTTP/1.1");
      EXPECT_EQ(g.body, "hello over tls");
      EXPECT_EQ(g.headers.get("x-seen"), "test/1");  // the caller's headers went out
    }
    // nginx numbers its connections: each request came on a new one and
    // said so with "Connection: close".
    std::set<std::string> seen;
    // Each /conn body looks like "<serial> close". Three distinct serials mean three connections.
    for (int i = 0; i < 3; ++i) {
      auto g = co_await Get(t, base + "/conn");
      EXPECT_FALSE(g.err) << g.err.message();
      auto space = g.body.find(' ');
      // With no space in the body, the whole body is compared with " close", so the check fails
      // and prints it.
      EXPECT_EQ(g.body.substr(space == std::string::npos ? 0 : space), " close") << g.body;
      seen.insert(g.body.substr(0, space));
    }
    EXPECT_EQ(seen.size(), 3u);
    // Two /hello requests plus three /conn requests, one dial each.
    EXPECT_EQ(dials->load(), 5);
    // The plain port shares the TLS site's root, so the same file comes back over HTTP and adds a
    // sixth dial.
    auto plain = co_await Get(t, "http://127.0.0.1:" + std::to_string(site.port(1)) + "/hello");
    EXPECT_FALSE(plain.err) << plain.err.message();
    EXPECT_EQ(plain.body, "hello over tls");
    EXPECT_EQ(dials->load(), 6);
    co_await t.Shutdown();
  }());
}

// Closing a response body closes its connection, whether the body was read
// to its end or not: the server sees the client end it (through a relay that
// counts). Before the close nothing has ended it.
TEST(BrowserTransport, ClosingTheBodyClosesTheConnection) {
  NEED_NGINX();
  NginxSite site(3, [](const NginxSite::Site& s) {
    auto tlsServer = [&](int port, bool h2) {
      return " server {\n  listen 127.0.0.1:" + std::to_string(port) + (h2 ? " ssl http2" : " ssl") +
             ";\n  ssl_certificate " + s.cert() + ";\n  ssl_certificate_key " + s.key() + ";\n  root " + s.root() +
             ";\n }\n";
    };
    return tlsServer(s.port(0), false) + tlsServer(s.port(1), true) + " server {\n  listen 127.0.0.1:" +
           std::to_string(s.port(2)) + ";\n  root " + s.root() + ";\n }\n";
  });
  site.put("small", "small body");
  // 1 MiB, so a 100-byte read leaves almost all of it unread when the body is closed early.
  site.put("big", std::string(1 << 20, 'b'));
  struct Case {
    const char* name;
    const char* scheme;
    int port;
    const char* path;
    bool readAll;
    bool h2;
  } cases[] = {
      {"https 1.1, read to the end", "https", 0, "/small", true, false},
      {"https 1.1, closed early", "https", 0, "/big", false, false},
      {"h2, read to the end", "https", 1, "/small", true, true},
      {"h2, closed early", "https", 1, "/big", false, true},
      {"http, read to the end", "http", 2, "/small", true, false},
      {"http, closed early", "http", 2, "/big", false, false},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HTTP/2 cases are dropped when the HTTP/2 client is not built in.
    if (c.h2 && !HaveHTTP2()) continue;
    // A fresh relay per case, so accepted and clientClosed start from zero.
    Relay relay(site.port(size_t(c.port)));
    BrowserTransport t;
    t.RootCAs = TestRoots();
    BodyPtr body;
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto r = co_await t.RoundTrip(
          Request("GET", std::string(c.scheme) + "://localhost:" + std::to_string(relay.port()) + c.path));
      EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message());
      if (!r) co_return;
      EXPECT_EQ(r->proto, c.h2 ? "HTTP/2.0" : "HTTP/1.1");
      if (c.readAll) {
        auto b = co_await ReadAll(*r->body);
        EXPECT_EQ(b ? *b : b.error().message(), "small body");
      } else {
        std::vector<uint8_t> buf(100);
        auto n = co_await r->body->read(buf);
        EXPECT_TRUE(n.ok());
      }
      // Moving the body out keeps the connection alive between the two RunSync calls, so the
      // counts can be checked while it is still open.
      body = std::move(r->body);
    }());
    // A failed RoundTrip has already been reported above, and there is nothing to close.
    if (!body) continue;
    // One connection that is still open, even after the body was read to its end.
    EXPECT_EQ(relay.accepted(), 1);
    EXPECT_EQ(relay.clientClosed(), 0);
    RunSync(rt.strand(), [&]() -> Task<void> {
      body->close();
      co_return;
    }());
    // Waits up to 10 s for the relay to see the client end the connection.
    EXPECT_TRUE(relay.waitClientClosed(1));
    RunSync(rt.strand(), [&]() -> Task<void> {
      // The body is dropped on the strand before Shutdown, inside the same coroutine.
      body.reset();
      co_await t.Shutdown();
    }());
  }
}

// A plain HTTP request says "Connection: close", once, whatever the caller
// put in its headers.
TEST(BrowserTransport, HTTP11RequestsSayConnectionClose) {
  // Answers "ok" after the head and then holds the connection open, so the client ends the
  // connection only by closing the body.
  StallServer srv("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    BrowserTransport t;
    Request req("GET", "http://127.0.0.1:" + std::to_string(srv.port()) + "/x");
    // The caller's keep-alive headers must not reach the wire.
    req.headers.add("Connection", "keep-alive");
    req.headers.add("Keep-Alive", "timeout=5");
    auto r = co_await t.RoundTrip(std::move(req));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message());
    if (!r) co_return;
    auto b = co_await ReadAll(*r->body);
    EXPECT_EQ(b ? *b : b.error().message(), "ok");
    r->body->close();
  }());
  // The head is recorded before the answer is written, so once the close has been seen, heads()
  // holds it.
  ASSERT_TRUE(srv.waitClientClosed(1));
  auto heads = srv.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nConnection: close\r\n"), std::string::npos) << heads[0];
  // "eep-alive" matches both "keep-alive" and "Keep-Alive", in a header name or a value.
  EXPECT_EQ(heads[0].find("eep-alive"), std::string::npos) << heads[0];
  // Looks for a second "onnection:" after the first one. The missing leading letter catches
  // "Connection:" and "connection:" alike.
  EXPECT_EQ(heads[0].find("onnection:", heads[0].find("onnection:") + 1), std::string::npos) << heads[0];
}

// take hands the connection out once; a second take fails, and so does a take after retire.
TEST(BrowserTransport, OneConnectionIsHandedOutOnce) {
  struct Case {
    const char* name;
    int takes;
    bool retireFirst;
  } cases[] = {{"second take", 2, false}, {"take after the exchange", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other end of the pipe stays in scope for the whole iteration, so the wrapped end has a
    // live peer.
    auto [a, b] = Pipe();
    OneConnection one(std::shared_ptr<Conn>(std::move(a)));
    if (c.retireFirst) one.retire();
    else EXPECT_TRUE(one.take().ok());
    // After a successful take, the loop starts at 1 and makes one failing take. After retire, it
    // starts at 0, also making one failing take.
    for (int i = c.retireFirst ? 0 : 1; i < c.takes; ++i) {
      auto again = one.take();
      EXPECT_FALSE(again.ok());
      if (!again) {
        EXPECT_EQ(again.error().message(), "browser transport: one connection per request");
      }
    }
  }
}

TEST(BrowserTransport, UnknownAuthorityIsRefused) {
  NEED_NGINX();
  NginxSite site(2, [](const NginxSite::Site& s) { return Site(s, false); });
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    // RootCAs is left unset.
    BrowserTransport t;  // the system's roots do not hold the test CA
    // The refusal message must mention the certificate, telling it apart from other dial failures.
    auto g = co_await Get(t, "https://localhost:" + std::to_string(site.port(0)) + "/hello");
    EXPECT_TRUE(g.err);
    EXPECT_NE(g.err.message().find("certificate"), std::string::npos) << g.err.message();
  }());
}

// Scheme letters are lowered and the host keeps its case. The fragment and user info are dropped,
// and a missing path becomes "/" even before a query. An IPv6 host is stored bare but bracketed in
// the authority and dial address. Missing ports default to 443 for https and 80 for http.
TEST(BrowserTransport, TargetParts) {
  struct Case {
    std::string url, scheme, host, authority, path, dial;
    int port;
  } cases[] = {
      {"https://example.org", "https", "example.org", "example.org", "/", "example.org:443", 443},
      {"HTTP://Example.org/a/b?x=1&y=%20#frag", "http", "Example.org", "Example.org", "/a/b?x=1&y=%20",
       "Example.org:80", 80},
      {"https://[2001:db8::1]:8443/c", "https", "2001:db8::1", "[2001:db8::1]:8443", "/c", "[2001:db8::1]:8443",
       8443},
      {"https://user:pw@127.0.0.1:444?q", "https", "127.0.0.1", "127.0.0.1:444", "/?q", "127.0.0.1:444", 444},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->scheme, c.scheme) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->dialAddress(), c.dial) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
  // No scheme, a relative path, a port above 65535 and a non-numeric port must all fail to parse.
  for (const char* bad : {"not a url", "/relative", "https://h:99999/", "https://h:x/"}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

TEST(BrowserTransport, RefusalsWithoutAServer) {
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    BrowserTransport t;
    // An empty URL is refused with its own message, before any parsing of a scheme.
    auto none = co_await t.RoundTrip(Request("GET", ""));
    EXPECT_FALSE(none.ok());
    if (!none) {
      EXPECT_EQ(none.error().message(), "browser transport: no URL");
    }
    auto ftp = co_await t.RoundTrip(Request("GET", "ftp://example.org/x"));
    EXPECT_FALSE(ftp.ok());
    if (!ftp) {
      EXPECT_EQ(ftp.error().message(), "browser transport: unsupported scheme \"ftp\"");
    }
    Request bad("GET", "http://127.0.0.1:9/");
    // A CR LF in a header value could start a new header line; the request must fail.
    bad.headers.add("X-Evil", "a\r\nInjected: 1");
    auto inj = co_await t.RoundTrip(std::move(bad));
    EXPECT_FALSE(inj.ok());
  }());
}

TEST(BrowserTransport, TheContextBoundsTheBody) {
  // Head and part of a body, then nothing more.
  StallServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    BrowserTransport t;
    Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto g = co_await Get(t, "http://127.0.0.1:" + std::to_string(srv.port()) + "/", ctx);
    EXPECT_TRUE(g.err.is(errs::kDeadlineExceeded)) << g.err.message();
  }());
  // Nothing at all after the request.
  StallServer mute("");
  RunSync(rt.strand(), [&]() -> Task<void> {
    BrowserTransport t;
    Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto g = co_await Get(t, "http://127.0.0.1:" + std::to_string(mute.port()) + "/", ctx);
    EXPECT_TRUE(g.err.is(errs::kDeadlineExceeded)) << g.err.message();
  }());
}

TEST(BrowserTransport, ChromeHandshakeOffersHTTP2) {
  NEED_NGINX();
  NginxSite site(2, [](const NginxSite::Site& s) { return Site(s, true); });
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    // Dials without the transport, to check the TLS handshake on its own.
    auto c = co_await PlainDial(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(site.port(0)));
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto tc = co_await ChromeHandshake(Context::Background(), std::move(*c), "localhost", TestRoots());
    EXPECT_TRUE(tc.ok()) << (tc ? "" : tc.error().message());
    if (!tc) co_return;
    // nginx offers h2 here, so the negotiated ALPN shows whether the handshake offered h2: it does
    // only when the HTTP/2 client is built in.
    EXPECT_EQ((*tc)->state().alpn, HaveHTTP2() ? "h2" : "http/1.1");
    (*tc)->close();
  }());
}

TEST(BrowserTransport, HTTP2WhenTheServerPicksIt) {
  NEED_NGINX();
  if (!HaveHTTP2()) GTEST_SKIP() << "built without the HTTP/2 client";
  NginxSite site(2, [](const NginxSite::Site& s) { return Site(s, true); });
  site.put("hello", "hello over h2");
  // 3 MiB, far beyond HTTP/2's default 65535-byte flow-control window, so the body arrives only if
  // the client keeps granting window.
  site.put("big", std::string(3 << 20, 'z'));
  Runtime rt(1);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto dials = std::make_shared<std::atomic<int>>(0);
    BrowserTransport t;
    t.RootCAs = TestRoots();
    t.Dial = Counting(dials);
    std::string base = "https://localhost:" + std::to_string(site.port(0));
    auto g = co_await Get(t, base + "/proto");
    EXPECT_FALSE(g.err) << g.err.message();
    EXPECT_EQ(g.proto, "HTTP/2.0");
    // nginx reports HTTP/2 as "HTTP/2.0" in $server_protocol, then the echoed User-Agent.
    EXPECT_EQ(g.body, "HTTP/2.0 test/1");
    auto big = co_await Get(t, base + "/big");
    EXPECT_FALSE(big.err) << big.err.message();
    EXPECT_EQ(big.body.size(), size_t(3 << 20));
    EXPECT_EQ(big.body, std::string(3 << 20, 'z'));
    auto hello = co_await Get(t, base + "/hello");
    EXPECT_EQ(hello.body, "hello over h2");
    // Each request had an HTTP/2 connection of its own.
    auto c1 = co_await Get(t, base + "/conn");
    auto c2 = co_await Get(t, base + "/conn");
    EXPECT_FALSE(c1.body.empty());
    // Different connection serials from nginx mean different connections.
    EXPECT_NE(c1.body, c2.body);
    // Five requests, five dials: no HTTP/2 connection was reused.
    EXPECT_EQ(dials->load(), 5);
    co_await t.Shutdown();
  }());
}

// A server that takes one request per connection (HTTP/1.1: "Connection:
// close"; HTTP/2: GOAWAY after the first stream): every request still gets
// its answer, each on a new connection.
TEST(BrowserTransport, OneRequestPerConnectionServers) {
  // keepalive_requests 1 makes nginx end each connection after its first request.
  NEED_NGINX();
  NginxSite site(2, [](const NginxSite::Site& s) {
    auto server = [&](int port, bool h2) {
      return " server {\n  listen 127.0.0.1:" + std::to_string(port) + (h2 ? " ssl http2" : " ssl") +
             ";\n  ssl_certificate " + s.cert() + ";\n  ssl_certificate_key " + s.key() + ";\n  root " + s.root() +
             ";\n  keepalive_requests 1;\n }\n";
    };
    // Port 0 is the HTTP/2 server and port 1 the HTTP/1.1 server; the outer loop runs the same
    // three requests against each.
    return server(s.port(0), true) + server(s.port(1), false);
  });
  site.put("hello", "once");
  Runtime rt(1);
  for (int i = 0; i < 2; ++i) {
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto dials = std::make_shared<std::atomic<int>>(0);
      BrowserTransport t;
      t.RootCAs = TestRoots();
      t.Dial = Counting(dials);
      for (int k = 0; k < 3; ++k) {
        auto g = co_await Get(t, "https://localhost:" + std::to_string(site.port(i)) + "/hello");
        EXPECT_FALSE(g.err) << g.err.message();
        EXPECT_EQ(g.body, "once");
      }
      // One dial per request on either protocol.
      EXPECT_EQ(dials->load(), 3);
      co_await t.Shutdown();
    }());
  }
}

}  // namespace
}  // namespace sb::wire::browser
