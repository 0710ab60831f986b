// The host-name check fails closed: names the verifier cannot check exactly
// are refused, with real chains from a real server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"
#include "wire/tls/cert.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::OpenSSLServer;
using testing::TestPKI;

std::shared_ptr<TrustStore> TestRoots() {
  static auto r = *TrustStore::FromPEMFile(TestPKI::Get().path("ca.pem"));
  return r;
}

// One handshake with our client; `cfg` decides what is checked.
Error Handshake(Runtime& rt, int port, Config cfg) {
  tcp::socket s(rt.strand());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  auto c = uClient(WrapSocket(std::move(s)), std::move(cfg), "chrome");
  if (!c) return c.error();
  auto conn = std::move(*c);
  Error err;
  RunSync(rt.strand(), [&]() -> Task<void> { err = co_await conn->handshake(Context::Background()); }());
  conn->close();
  return err;
}

// The server's chain (valid for "localhost" and 127.0.0.1 under the test CA)
// is checked for `name` by the verifier; the hello itself names localhost.
Error VerifyServerChainFor(Runtime& rt, int port, const std::string& name) {
  Config cfg;
  cfg.serverName = "localhost";
  cfg.verifyPeer = [name](const std::vector<Bytes>& chain) { return VerifyChain(chain, name, *TestRoots()); };
  return Handshake(rt, port, std::move(cfg));
}

using namespace std::string_literals;

TEST(HostCheck, NamesThatCannotBeCheckedExactlyAreRefused) {
  Runtime rt(1);
  OpenSSLServer srv({});
  // Each bad name starts with a name the chain is valid for.
  struct Row {
    const char* what;
    std::string name;
  };
  const Row bad[] = {
      {"embedded NUL", "localhost\0.evil.example"s},
      {"trailing NUL", "localhost\0"s},
      {"NUL after an address", "127.0.0.1\0.evil.example"s},
      {"CR LF", "localhost\r\n"s},
      {"CR LF and more", "localhost\r\nHost: evil.example"s},
      {"DEL", "localhost\x7f"s},
      {"tab", "local\thost"s},
      {"empty", ""s},
  };
  for (const Row& r : bad) {
    Error e = VerifyServerChainFor(rt, srv.port(), r.name);
    EXPECT_TRUE(e) << r.what << ": accepted";
  }
  // The same chain passes for the names it is valid for.
  for (const char* good : {"localhost", "127.0.0.1"}) {
    Error e = VerifyServerChainFor(rt, srv.port(), good);
    EXPECT_TRUE(e.ok()) << good << ": " << e.message();
  }
}

TEST(HostCheck, BadServerNameIsRefusedInAFullHandshake) {
  // The whole client path: the name in the settings is both sent and checked.
  Runtime rt(1);
  OpenSSLServer srv({});
  for (std::string name : {"localhost\r\n"s, "localhost\x7f"s, "localhost\0.evil.example"s}) {
    Config cfg;
    cfg.serverName = name;
    cfg.roots = TestRoots();
    Error e = Handshake(rt, srv.port(), std::move(cfg));
    EXPECT_TRUE(e) << "accepted a handshake for a name with control characters";
  }
  Config ok;
  ok.serverName = "localhost";
  ok.roots = TestRoots();
  Error e = Handshake(rt, srv.port(), std::move(ok));
  EXPECT_TRUE(e.ok()) << e.message();
}

TEST(HostCheck, StoreWithoutRootsRefuses) {
  // A store that failed to load is no store: nothing verifies against it.
  auto chain = [] {
    Runtime rt(1);
    OpenSSLServer srv({});
    std::vector<Bytes> got;
    Config cfg;
    cfg.serverName = "localhost";
    cfg.verifyPeer = [&got](const std::vector<Bytes>& c) {
      got = c;
      return Error();
    };
    EXPECT_TRUE(Handshake(rt, srv.port(), std::move(cfg)).ok());
    return got;
  }();
  ASSERT_FALSE(chain.empty());
  TrustStore empty;
  EXPECT_TRUE(VerifyChain(chain, "localhost", empty));
  EXPECT_TRUE(VerifyChain(chain, "localhost", *TestRoots()).ok());
}

}  // namespace
}  // namespace sb::wire::tls
