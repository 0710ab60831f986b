// The secure dial and handshakeTLS against real servers on loopback.
#include "wire/tls/secure_dial.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"

namespace sb::wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tls::testing::NginxServer;
using tls::testing::OpenSSLServer;
using tls::testing::TestPKI;

// Builds the reach step the tests hand to the dial: a blocking connect to the path's Host and Port
// on a socket tied to the runtime's strand, wrapped as a ConnPtr. When `dials` is given, every
// call increments it, so a test can prove that a refused dial never reached the network. The
// lambda holds `rt` by reference, so the Runtime must outlive the returned function.
ReachFn Loopback(Runtime& rt, int* dials = nullptr) {
  return [&rt, dials](const Ctx&, const PathSpec& p) -> Task<Result<ConnPtr>> {
    if (dials) (*dials)++;
    tcp::socket s(rt.strand());
    boost::system::error_code ec;
    // The error_code overload of connect turns a refused or unreachable port into an Error result
    // instead of an exception. The port is narrowed to 16 bits here.
    s.connect(tcp::endpoint(asio::ip::make_address(p.Host), uint16_t(p.Port)), ec);
    if (ec) co_return Error::FromCode(ec);
    co_return WrapSocket(std::move(s));
  };
}

PathSpec Path(int port, std::string fp = "chrome") {
  PathSpec p;
  p.ID = "p1";
  p.Kind = "vless";
  p.Host = "127.0.0.1";
  p.Port = port;
  p.SNI = "localhost";
  p.Fingerprint = std::move(fp);
  p.Insecure = true;  // the test CA is not in the system store
  return p;
}

// What an environment's watcher heard.
struct Watched {
  std::vector<std::tuple<std::string, int64_t, HandshakeEnd>> seen;
  // The callback keeps `this`, so a Watched must stay at its address for as long as the
  // environment may report. Each report is appended in arrival order.
  explicit Watched(const Env& env) {
    env.handshakes->set([this](const std::string& id, int64_t gap, HandshakeEnd e) { seen.emplace_back(id, gap, e); });
  }
};

// Two dials through one environment give two reports. A successful TLS 1.3 dial comes first, with
// gap -1. A "360" dial that the server refuses comes second, with a gap of zero or more.
TEST(SecureDial, ReportsEveryHandshake) {
  Runtime rt(1);
  OpenSSLServer srv({"-tls1_3"});
  Env env = NewEnv();
  HsGate& gate = *env.gate;
  Watched w(env);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto ok = co_await dialSecureVia(Context::Background(), env, false, false, Path(srv.port()), Loopback(rt));
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error().message());
    if (ok.ok()) {
      (*ok)->close();
    }
    // "360" offers TLS 1.2 only: a TLS 1.3-only server refuses it.
    auto bad = co_await dialSecureVia(Context::Background(), env, false, false, Path(srv.port(), "360"), Loopback(rt));
    EXPECT_FALSE(bad.ok());
  }());
  ASSERT_EQ(w.seen.size(), 2u);
  // A gap of -1 marks the first handshake to the name in this environment's gate.
  EXPECT_EQ(std::get<1>(w.seen[0]), -1);
  EXPECT_EQ(std::get<2>(w.seen[0]), HandshakeDone);
  EXPECT_GE(std::get<1>(w.seen[1]), 0);
  EXPECT_EQ(std::get<2>(w.seen[1]), HandshakeFailed);
  // The failure locks other fingerprints out of paced dials to that name.
  EXPECT_TRUE(gate.held("localhost", "chrome"));
  // The failing fingerprint itself is not held; only the other fingerprints for that name are.
  EXPECT_FALSE(gate.held("localhost", "360"));
}

// A failure is recorded in the gate for "firefox" before any dial. The paced "chrome" dial (fourth
// argument true) must therefore be refused with kHandshakeHeld, and the reach step must never run,
// so `dials` stays 0.
TEST(SecureDial, PacedRefusalTouchesNoNetwork) {
  Runtime rt(1);
  OpenSSLServer srv({});
  Env env = NewEnv();
  HsGate& gate = *env.gate;
  gate.done(Context::Background(), "localhost", "firefox", false, Error::New("tls: handshake failure"));
  int dials = 0;
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto r = co_await dialSecureVia(Context::Background(), env, false, true, Path(srv.port()), Loopback(rt, &dials));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(kHandshakeHeld));
    }
  }());
  EXPECT_EQ(dials, 0);
}

// Six paced dials in a row go to a port where nothing listens. Each one must fail with the connect
// error, never with kHandshakeHeld. This shows that a failed reach gives back the slot the paced
// dial took and does not hold the name.
TEST(SecureDial, ReachFailureGivesBackTheSlot) {
  Runtime rt(1);
  Env env = NewEnv();
  RunSync(rt.strand(), [&]() -> Task<void> {
    PathSpec p = Path(tls::testing::FreePort());  // nothing listens there
    for (int i = 0; i < 6; i++) {
      auto r = co_await dialSecureVia(Context::Background(), env, false, true, p, Loopback(rt));
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
      EXPECT_FALSE(r.error().is(kHandshakeHeld)) << "slot " << i << " was not given back";
    }
    }
  }());
}

// With the default environment from NewEnv, a REALITY path fails with kRealityNotBuilt before the
// reach step runs. Port 1 is never dialled, so `dials` stays 0.
TEST(SecureDial, RealityIsNotBuiltYet) {
  Runtime rt(1);
  Env env = NewEnv();
  int dials = 0;
  PathSpec p = Path(1);
  p.Security = "reality";
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto r = co_await dialSecureVia(Context::Background(), env, false, true, p, Loopback(rt, &dials));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(tls::tlserrs::kRealityNotBuilt));
    }
  }());
  EXPECT_EQ(dials, 0);
}

TEST(SecureDial, ForceHTTP11OffersOnlyHTTP11) {
  Runtime rt(1);
  // The server offers both protocols. An unforced dial settles on h2; a forced dial (third
  // argument true) offers only http/1.1, so the server has to pick that.
  OpenSSLServer srv({"-alpn", "h2,http/1.1"});
  Env env = NewEnv();
  for (bool force : {false, true}) {
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto r = co_await dialSecureVia(Context::Background(), env, force, false, Path(srv.port()), Loopback(rt));
      EXPECT_TRUE(r.ok());
      if (!r.ok()) co_return;
      EXPECT_EQ((*r)->state().alpn, force ? "http/1.1" : "h2");
      (*r)->close();
    }());
  }
}

TEST(SecureDial, CanceledHandshakeIsNotReported) {
  Runtime rt(1);
  // A listener that accepts and never answers: the handshake waits until canceled.
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Env env = NewEnv();
  HsGate& gate = *env.gate;
  Watched w(env);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceler;
  RunSync(rt.strand(), [&]() -> Task<void> {
    PathSpec p = Path(acc.local_endpoint().port());
    // This wrapper cancels the context from another thread right after the TCP connection is made,
    // so the cancel lands during the TLS handshake and not during the connect. The thread is kept
    // in `canceler` so it can be joined after RunSync returns.
    auto reach = [&](const Ctx& c, const PathSpec& ps) -> Task<Result<ConnPtr>> {
      auto conn = co_await Loopback(rt)(c, ps);
      canceler = std::thread([ctx] { ctx->cancel(); });
      co_return conn;
    };
    auto r = co_await dialSecureVia(ctx, env, false, false, p, reach);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(errs::kCanceled)) << r.error().message();
    }
  }());
  canceler.join();
  // A canceled handshake reaches neither the watcher nor the gate: nothing is reported and no name
  // is held.
  EXPECT_TRUE(w.seen.empty());
  EXPECT_FALSE(gate.held("localhost", "firefox"));
}

// Two environments share neither the gate nor the watcher: a failure dialled
// through one locks other fingerprints out of that one's gate only, and only
// its watcher hears about it.
TEST(SecureDial, EnvironmentsKeepTheirGateAndWatcherApart) {
  // Environment a sees a "360" failure, so its gate holds the other fingerprints. A paced "chrome"
  // dial through a is then refused without dialling. The same dial through b reaches the server
  // once, succeeds, and is reported only to b's watcher.
  Runtime rt(1);
  OpenSSLServer srv({"-tls1_3"});
  Env a = NewEnv(), b = NewEnv();
  Watched wa(a), wb(b);
  RunSync(rt.strand(), [&]() -> Task<void> {
    // "360" offers TLS 1.2 only: the TLS 1.3-only server refuses it.
    auto bad = co_await dialSecureVia(Context::Background(), a, false, false, Path(srv.port(), "360"), Loopback(rt));
    EXPECT_FALSE(bad.ok());
    int dials = 0;
    auto held = co_await dialSecureVia(Context::Background(), a, false, true, Path(srv.port()), Loopback(rt, &dials));
    EXPECT_FALSE(held.ok());
    if (!held.ok()) {
      EXPECT_TRUE(held.error().is(kHandshakeHeld)) << held.error().message();
    }
    EXPECT_EQ(dials, 0);
    auto ok = co_await dialSecureVia(Context::Background(), b, false, true, Path(srv.port()), Loopback(rt, &dials));
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error().message());
    if (ok.ok()) (*ok)->close();
    EXPECT_EQ(dials, 1);
  }());
  ASSERT_EQ(wa.seen.size(), 1u);
  EXPECT_EQ(std::get<2>(wa.seen[0]), HandshakeFailed);
  ASSERT_EQ(wb.seen.size(), 1u);
  EXPECT_EQ(std::get<2>(wb.seen[0]), HandshakeDone);
  EXPECT_EQ(std::get<1>(wb.seen[0]), -1) << "the first handshake to the name in b's gate";
}

// A REALITY path runs the environment's REALITY handshake over the reached
// connection, and its end is reported like any handshake's.
TEST(SecureDial, RealityIsTheEnvironments) {
  Runtime rt(1);
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Env env = NewEnv();
  Watched w(env);
  int realities = 0;
  const Error refused = Error::New("reality: scripted refusal");
  // This stub stands in for the environment's REALITY handshake. It counts its calls and checks
  // that it got the reached connection and the path. It closes the connection it was given and
  // returns a scripted error, which the dial must pass back unchanged and report as
  // HandshakeFailed.
  env.reality = [&](const Ctx&, ConnPtr conn, const PathSpec& p) -> Task<Result<TlsConnPtr>> {
    ++realities;
    EXPECT_EQ(p.ID, "p1");
    EXPECT_NE(conn, nullptr);
    conn->close();
    co_return refused;
  };
  PathSpec p = Path(acc.local_endpoint().port());
  p.Security = "reality";
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto r = co_await dialSecureVia(Context::Background(), env, false, false, p, Loopback(rt));
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(refused)) << r.error().message();
    }
  }());
  EXPECT_EQ(realities, 1);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(std::get<2>(w.seen[0]), HandshakeFailed);
}

// One handshake to nginx, then the HTTP/2 preface: nginx answers with its SETTINGS.
Task<void> NginxOnce(Runtime& rt, int port, std::string fp, std::shared_ptr<tls::TrustStore> roots) {
  auto conn = co_await Loopback(rt)(Context::Background(), Path(port));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) co_return;
  tls::Config cfg;
  cfg.serverName = "localhost";
  cfg.roots = roots;
  auto c = co_await handshakeTLSWith(Context::Background(), std::move(*conn), false, fp, cfg);
  EXPECT_TRUE(c.ok()) << fp << ": " << (c.ok() ? "" : c.error().message());
  if (!c.ok()) co_return;
  auto& tc = **c;
  EXPECT_EQ(tc.state().version, tls::kVersionTLS13);
  EXPECT_EQ(tc.state().alpn, "h2") << fp;
  std::string pre = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The frame header is 9 bytes: a zero 3-byte length, type 4 (SETTINGS), zero flags and stream 0.
  // The explicit length keeps the embedded NUL bytes, which a C string would cut off.
  pre += std::string("\0\0\0\4\0\0\0\0\0", 9);
  EXPECT_TRUE((co_await tc.write(std::span(reinterpret_cast<const uint8_t*>(pre.data()), pre.size()))).ok());
  std::vector<uint8_t> buf(9);
  size_t got = 0;
  // A read can return fewer bytes than asked for, so the loop keeps reading until all 9 header
  // bytes of the server's first frame are in.
  while (got < 9) {
    auto n = co_await tc.read(std::span(buf).subspan(got));
    EXPECT_TRUE(n.ok());
    if (!n.ok()) co_return;
    got += *n;
  }
  // Byte 3 of an HTTP/2 frame header is the frame type.
  EXPECT_EQ(buf[3], 4) << "a SETTINGS frame";
  tc.close();
}

TEST(Nginx, TLS13WithHTTP2) {
  if (!tls::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx not installed";
  Runtime rt(1);
  NginxServer ng;
  // The throw-away CA from TestPKI becomes the trust store, so verification succeeds without the
  // system store.
  auto roots = *tls::TrustStore::FromPEMFile(TestPKI::Get().path("ca.pem"));
  // Each fingerprint gets its own connection and handshake, run to completion one after another on
  // the same server.
  for (const char* fp : {"chrome", "firefox", "edge", "safari"}) RunSync(rt.strand(), NginxOnce(rt, ng.port(), fp, roots));
}

}  // namespace
}  // namespace sb::wire
