// Handshakes of our client against real servers started on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"
#include "wire/tls/hello_parse.h"
#include "wire/tls/secure_dial.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::OpenSSLServer;
using testing::TestPKI;

// Blocking connect to loopback on the runtime's strand. The socket is wrapped into the connection
// type the TLS client takes.
ConnPtr Dial(Runtime& rt, int port) {
  tcp::socket s(rt.strand());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  return WrapSocket(std::move(s));
}

std::shared_ptr<TrustStore> TestRoots() {
  // Loaded once from the test PKI's CA file, and every later call shares that same store object.
  // OtherRoots below loads a second store from the same file to get a different object.
  static auto r = *TrustStore::FromPEMFile(TestPKI::Get().path("ca.pem"));
  return r;
}

struct Outcome {
  Error err;
  // Captured right after the handshake even when it failed, so a failed case still shows what was
  // negotiated.
  ConnectionState st;
  std::string body;
};

// One handshake and a GET / answered by s_server -www, read to the end.
Outcome Fetch(Runtime& rt, int port, Config cfg, const std::string& fp,
              std::function<void(Engine&)> edit = nullptr) {
  Outcome o;
  // A client that cannot be built for the fingerprint is reported as the outcome before any bytes
  // are sent.
  auto c = uClient(Dial(rt, port), std::move(cfg), fp);
  if (!c) {
    o.err = c.error();
    return o;
  }
  auto conn = std::move(*c);
  // Runs before the handshake, so edits to the engine's hello spec shape the ClientHello actually
  // sent.
  if (edit) edit(conn->engine());
  RunSync(rt.strand(), [&]() -> Task<void> {
    o.err = co_await conn->handshake(Context::Background());
    o.st = conn->state();
    if (o.err) co_return;
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    if ((o.err = co_await conn->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())))) co_return;
    std::vector<uint8_t> buf(4096);
    // The read loop is capped at 1000 reads. End-of-stream is the normal finish after an HTTP/1.0
    // reply and is not recorded as an error.
    for (int i = 0; i < 1000; i++) {
      auto n = co_await conn->read(buf);
      if (!n) {
        if (!n.error().is(errs::kEOF)) o.err = n.error();
        break;
      }
      o.body.append(reinterpret_cast<char*>(buf.data()), *n);
    }
  }());
  // Closed after RunSync returns, whether the exchange succeeded or not.
  conn->close();
  return o;
}

// Names localhost, which the test certificates are issued for, and trusts only the test CA.
Config TestConfig(std::string name = "localhost") {
  Config c;
  c.serverName = std::move(name);
  c.roots = TestRoots();
  return c;
}

struct Case {
  const char* name;
  // Extra OpenSSLServer arguments that narrow what the server accepts. The cert field picks the
  // key type and fp the client fingerprint. The rest are the values the handshake must settle on.
  // retried expects a HelloRetryRequest.
  std::vector<std::string> server;
  const char* cert;
  const char* fp;
  uint16_t version;
  uint16_t group;
  uint16_t suite;
  bool retried;
};

class OpenSSLHandshake : public ::testing::TestWithParam<Case> {};

TEST_P(OpenSSLHandshake, ConnectsAndReadsPage) {
  const Case& c = GetParam();
  Runtime rt(1);
  OpenSSLServer srv(c.server, c.cert);
  auto cfg = TestConfig();
  Outcome o = Fetch(rt, srv.port(), cfg, c.fp, [&](Engine& e) {
    // Ed25519 is outside the browsers' lists; the test adds it to reach that verifier.
    if (std::string(c.cert) == "ed") e.spec().find(ExtKind::kSigAlgs)->list16.push_back(0x0807);
  });
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.st.version, c.version);
  EXPECT_EQ(o.st.group, c.group);
  EXPECT_EQ(o.st.suite, c.suite);
  EXPECT_EQ(o.st.helloRetried, c.retried);
  // s_server -www answers with a page whose status line contains "200 ok", which proves data
  // flowed after the handshake.
  EXPECT_NE(o.body.find("200 ok"), std::string::npos) << o.body.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, OpenSSLHandshake,
    ::testing::Values(
        Case{"X25519", {"-groups", "X25519"}, "ec", "chrome", kVersionTLS13, group::kX25519, 0x1301, false},
        Case{"P256Retry", {"-groups", "P-256"}, "ec", "chrome", kVersionTLS13, group::kP256, 0x1301, true},
        Case{"P256Direct", {"-groups", "P-256"}, "ec", "firefox", kVersionTLS13, group::kP256, 0x1301, false},
        Case{"AES256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "ec", "chrome", kVersionTLS13, group::kX25519,
             0x1302, false},
        Case{"ChaCha", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "ec", "firefox", kVersionTLS13,
             group::kX25519, 0x1303, false},
        Case{"RSAPSS", {}, "rsa", "chrome", kVersionTLS13, group::kX25519, 0x1301, false},
        Case{"Ed25519", {}, "ed", "chrome", kVersionTLS13, group::kX25519, 0x1301, false},
        Case{"TLS12", {"-tls1_2"}, "ec", "chrome", kVersionTLS12, group::kX25519, 0xc02b, false},
        Case{"TLS12RSA", {"-tls1_2"}, "rsa", "chrome", kVersionTLS12, group::kX25519, 0xc02f, false},
        Case{"TLS12ChaCha", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "ec", "chrome", kVersionTLS12,
             group::kX25519, 0xcca9, false},
        Case{"TLS12P256", {"-tls1_2", "-groups", "P-256"}, "ec", "firefox", kVersionTLS12, group::kP256, 0xc02b,
             false},
        Case{"NoMiddlebox", {"-no_middlebox"}, "ec", "chrome", kVersionTLS13, group::kX25519, 0x1301, false},
        Case{"TLS12AES256", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "rsa", "chrome", kVersionTLS12,
             group::kX25519, 0xc030, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenSSLALPN, NegotiatedProtocolIsReported) {
  Runtime rt(1);
  // ALPN is checked under both versions, since TLS 1.3 and 1.2 carry the server's choice in
  // different messages.
  for (const char* v : {"-tls1_3", "-tls1_2"}) {
    OpenSSLServer srv({v, "-alpn", "http/1.1"});
    Outcome o = Fetch(rt, srv.port(), TestConfig(), "chrome");
    ASSERT_TRUE(o.err.ok()) << o.err.message();
    EXPECT_EQ(o.st.alpn, "http/1.1") << v;
  }
}

TEST(OpenSSLResumption, SecondHandshakeResumes) {
  Runtime rt(1);
  OpenSSLServer srv({});
  for (const char* fp : {"chrome", "firefox"}) {
    auto cfg = TestConfig();
    // Each fingerprint gets a fresh cache. The first handshake must leave exactly one ticket in
    // it, and the second must resume from it with no certificate chain sent.
    cfg.sessionCache = std::make_shared<SessionCache>();
    Outcome first = Fetch(rt, srv.port(), cfg, fp);
    ASSERT_TRUE(first.err.ok()) << first.err.message();
    EXPECT_FALSE(first.st.resumed);
    ASSERT_EQ(cfg.sessionCache->Size(), 1u) << fp;
    Outcome second = Fetch(rt, srv.port(), cfg, fp);
    ASSERT_TRUE(second.err.ok()) << second.err.message();
    EXPECT_TRUE(second.st.resumed) << fp;
    EXPECT_TRUE(second.st.peerCertificates.empty());
    EXPECT_NE(second.body.find("200 ok"), std::string::npos);
  }
}

TEST(OpenSSLResumption, ResumesAfterRetryRequest) {
  Runtime rt(1);
  OpenSSLServer srv({"-groups", "P-256"});
  auto cfg = TestConfig();
  cfg.sessionCache = std::make_shared<SessionCache>();
  ASSERT_TRUE(Fetch(rt, srv.port(), cfg, "chrome").err.ok());
  // The server accepts only P-256, so the resumed handshake has to survive a HelloRetryRequest
  // too.
  Outcome second = Fetch(rt, srv.port(), cfg, "chrome");
  ASSERT_TRUE(second.err.ok()) << second.err.message();
  EXPECT_TRUE(second.st.helloRetried);
  EXPECT_TRUE(second.st.resumed);
}

TEST(OpenSSLResumption, TicketsDisabledSendsNoPSK) {
  Runtime rt(1);
  OpenSSLServer srv({});
  auto cfg = TestConfig();
  cfg.sessionCache = std::make_shared<SessionCache>();
  cfg.sessionTicketsDisabled = true;
  ASSERT_TRUE(Fetch(rt, srv.port(), cfg, "chrome").err.ok());
  // With tickets disabled, nothing issued by the server is stored.
  EXPECT_EQ(cfg.sessionCache->Size(), 0u);
}

struct Refusal {
  const char* name;
  std::string serverName;
  bool systemRoots;
};

class CertificateChecks : public ::testing::TestWithParam<Refusal> {};

TEST_P(CertificateChecks, RefusedUnlessInsecure) {
  Runtime rt(1);
  OpenSSLServer srv({});
  auto cfg = TestConfig(GetParam().serverName);
  // Clearing the roots drops the test CA, so the chain no longer verifies.
  if (GetParam().systemRoots) cfg.roots = nullptr;
  Outcome o = Fetch(rt, srv.port(), cfg, "chrome");
  ASSERT_FALSE(o.err.ok());
  EXPECT_NE(o.err.message().find("tls: failed to verify certificate"), std::string::npos) << o.err.message();
  // The same server and name must pass once checks are off, so the first refusal came from
  // verification alone.
  cfg.insecure = true;
  Outcome ok = Fetch(rt, srv.port(), cfg, "chrome");
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
}

INSTANTIATE_TEST_SUITE_P(Refusals, CertificateChecks,
                         ::testing::Values(Refusal{"WrongName", "wrong.example", false},
                                           Refusal{"UntrustedChain", "localhost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateChecks, IPLiteralName) {
  Runtime rt(1);
  OpenSSLServer srv({});
  Outcome o = Fetch(rt, srv.port(), TestConfig("127.0.0.1"), "chrome");
  EXPECT_TRUE(o.err.ok()) << o.err.message();
}

TEST(CertificateChecks, PeerHookReplacesChecks) {
  Runtime rt(1);
  OpenSSLServer srv({});
  auto cfg = TestConfig("wrong.example");
  size_t seen = 0;
  // The name is wrong on purpose. The hook's own error is what surfaces, which shows the hook
  // replaces the built-in checks. The server sends a chain of one certificate.
  cfg.verifyPeer = [&](const std::vector<Bytes>& chain) {
    seen = chain.size();
    return Error::New("reality: the server's certificate is not the path's (wrong key, or not a REALITY server)");
  };
  Outcome o = Fetch(rt, srv.port(), cfg, "chrome");
  EXPECT_EQ(seen, 1u);
  EXPECT_NE(o.err.message().find("reality:"), std::string::npos);
}

// Tickets go back only to the address that issued them and only under the
// server check they were issued under. The handshakes go through
// handshakeTLSWith, which takes the server address from the connection.
struct Resumption {
  Error err;
  bool offered = false;
  bool resumed = false;
};

Resumption FetchVia(Runtime& rt, int port, Config cfg) {
  Resumption out;
  RunSync(rt.strand(), [&]() -> Task<void> {
    // handshakeTLSWith takes the server address from this connection, which is what ties tickets
    // to the address.
    auto c = co_await wire::handshakeTLSWith(Context::Background(), Dial(rt, port), false, "chrome", cfg);
    if (!c) {
      out.err = c.error();
      co_return;
    }
    auto& conn = **c;
    auto hello = ParseClientHello(conn.engine().helloBytes());
    // Whether a ticket was offered is read from the ClientHello bytes actually sent: a
    // pre_shared_key extension is present only then.
    out.offered = hello.ok() && hello->ext(ext::kPreSharedKey) != nullptr;
    out.resumed = conn.state().resumed;
    // Read the page to its end so that the tickets sent after the handshake arrive.
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    out.err = co_await conn.write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::vector<uint8_t> buf(4096);
    // Reading stops at the first error or at end-of-stream, with at most 1000 reads.
    for (int i = 0; i < 1000 && out.err.ok(); i++) {
      auto n = co_await conn.read(buf);
      if (!n) {
        if (!n.error().is(errs::kEOF)) out.err = n.error();
        break;
      }
    }
    conn.close();
  }());
  return out;
}

struct TicketCase {
  const char* name;
  // first and second adjust each handshake's config. The cache is shared between them. offered
  // expects both an offer and a resumption on the second handshake.
  std::function<void(Config&)> first;
  std::function<void(Config&)> second;
  bool otherServer;
  bool offered;
  const char* failure;  // nullptr: the second handshake succeeds
};

// gtest prints this name instead of raw bytes when a case fails.
void PrintTo(const TicketCase& c, std::ostream* os) { *os << c.name; }

class TicketScope : public ::testing::TestWithParam<TicketCase> {};

TEST_P(TicketScope, SecondHandshake) {
  const TicketCase& tc = GetParam();
  Runtime rt(1);
  // Two servers on different ports, so otherServer sends the second handshake to an address that
  // never issued the ticket.
  OpenSSLServer a({}), b({});
  auto cache = std::make_shared<SessionCache>();
  Config first = TestConfig();
  first.sessionCache = cache;
  tc.first(first);
  Resumption r1 = FetchVia(rt, a.port(), first);
  ASSERT_TRUE(r1.err.ok()) << r1.err.message();
  ASSERT_GE(cache->Size(), 1u);

  Config second = TestConfig();
  second.sessionCache = cache;
  tc.second(second);
  Resumption r2 = FetchVia(rt, tc.otherServer ? b.port() : a.port(), second);
  if (tc.failure) {
    // A failure case checks the ticket was not used to skip verification, and that the error names
    // the expected check.
    ASSERT_FALSE(r2.err.ok()) << "a ticket stood in for the certificate check";
    EXPECT_NE(r2.err.message().find(tc.failure), std::string::npos) << r2.err.message();
    return;
  }
  ASSERT_TRUE(r2.err.ok()) << r2.err.message();
  EXPECT_EQ(r2.offered, tc.offered);
  EXPECT_EQ(r2.resumed, tc.offered);
}

void Verified(Config&) {}
void Insecure(Config& c) { c.insecure = true; }
void SystemRoots(Config& c) { c.roots = nullptr; }
void OtherRoots(Config& c) { c.roots = *TrustStore::FromPEMFile(TestPKI::Get().path("ca.pem")); }

INSTANTIATE_TEST_SUITE_P(
    Cache, TicketScope,
    ::testing::Values(TicketCase{"VerifiedThenVerified", Verified, Verified, false, true, nullptr},
                      TicketCase{"OtherAddress", Verified, Verified, true, false, nullptr},
                      TicketCase{"InsecureThenInsecure", Insecure, Insecure, false, true, nullptr},
                      TicketCase{"InsecureThenSystemRoots", Insecure, SystemRoots, false, false,
                                 "tls: failed to verify certificate"},
                      TicketCase{"InsecureThenTestRoots", Insecure, Verified, false, false, nullptr},
                      TicketCase{"OtherTrustStore", Verified, OtherRoots, false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TicketScope, CustomPeerCheckKeepsNoTickets) {
  Runtime rt(1);
  OpenSSLServer srv({});
  Config cfg = TestConfig();
  cfg.sessionCache = std::make_shared<SessionCache>();
  // A config with its own peer check stores no tickets, so neither handshake offers one and the
  // cache stays empty.
  cfg.verifyPeer = [](const std::vector<Bytes>&) { return Error(); };
  for (int i = 0; i < 2; i++) {
    Resumption r = FetchVia(rt, srv.port(), cfg);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_FALSE(r.offered);
  }
  EXPECT_EQ(cfg.sessionCache->Size(), 0u);
}

}  // namespace
}  // namespace sb::wire::tls
