/*
 * Tests Build, which turns a PathSpec into a Wire according to its Kind. Unknown and not-yet-built
 * kinds fail with fixed messages. Shadowsocks is built and offers no extra abilities. Each wire
 * dials through the Env it was built with. That environment carries an address cache, a socket
 * hook and a gate that records handshake outcomes, and forgetServers clears one environment
 * without touching another or the default.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "wire/dial/dial_tcp.h"
#include "wire/tls/gate.h"
#include "wire/wire.h"

namespace sb::wire {
namespace {

// A base spec shared by the tests; the fields a kind needs beyond these are filled in per test.
PathSpec Spec(const std::string& kind) {
  PathSpec p;
  p.ID = "p1";
  p.Kind = kind;
  p.Host = "example.com";
  p.Port = 443;
  return p;
}

TEST(Build, KindTable) {
  // Each case names the exact error text. The ss row fails on its empty method because Spec sets
  // no cipher.
  struct Case {
    std::string kind, auth, obfs, err;
  } cases[] = {
      {"ss", "", "", "shadowsocks: method \"\" is not supported"},
      {"vless", "", "", "wire: kind vless is not built yet"},
      {"vmess", "", "", "wire: kind vmess is not built yet"},
      {"olcrtc", "", "", "wire: kind olcrtc is not built yet"},
      {"trojan", "", "", "wire: kind trojan is not built yet"},
      {"tesbond", "", "", "wire: kind tesbond is not built yet"},
      {"tessaron", "", "", "wire: kind tessaron is not built yet"},
      {"hysteria2", "", "salamander", "hysteria2: missing auth"},
      {"hysteria2", "", "bogus", "hysteria2: missing auth"},  // auth is checked first
      {"hysteria2", "secret", "Salamander", "hysteria2: unsupported obfs Salamander"},
      {"hysteria2", "secret", "salamander", "wire: kind hysteria2 is not built yet"},
      {"hysteria2", "secret", "", "wire: kind hysteria2 is not built yet"},
      {"VLESS", "", "", "wire: unsupported kind VLESS"},  // kinds compare exactly
      {"socks", "", "", "wire: unsupported kind socks"},
      {"", "", "", "wire: unsupported kind "},
  };
  // Kind-specific checks come before the not-built message: hysteria2 first reports missing auth,
  // then any obfs other than lower-case salamander, and reaches the generic message only when both
  // are valid.
  for (const auto& c : cases) {
    PathSpec p = Spec(c.kind);
    p.Auth = c.auth;
    p.Obfs = c.obfs;
    auto w = Build(p);
    ASSERT_FALSE(w.ok()) << c.kind;
    EXPECT_EQ(w.error().message(), c.err);
  }
}

TEST(Build, ShadowsocksIsBuilt) {
  PathSpec p = Spec("ss");
  p.Cipher = "aes-256-gcm";
  p.Password = "pw";
  auto w = Build(p);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ((*w)->ID(), "p1");
  // A shadowsocks wire needs no handshake before use.
  EXPECT_FALSE((*w)->NeedsHandshake());
}

// What each built kind offers beyond Dial; a kind's row changes only when
// its wire gains or loses an ability.
TEST(Build, AbilitiesOfEveryBuiltKind) {
  PathSpec ss = Spec("ss");
  ss.Cipher = "chacha20-ietf-poly1305";
  ss.Password = "pw";
  struct Case {
    PathSpec spec;
    Abilities can;
  } cases[] = {
      {ss, Abilities{}},
  };
  // Abilities{} means no extra ability, so for ss every default below is checked.
  for (const auto& c : cases) {
    auto w = Build(c.spec);
    ASSERT_TRUE(w.ok()) << c.spec.Kind << ": " << w.error().message();
    Wire& wire = **w;
    EXPECT_EQ(wire.Can(), c.can) << c.spec.Kind;
    // Without the ability, the operation keeps its harmless default.
    if (!c.can.Paced) {
      EXPECT_FALSE(wire.HandshakeHeld()) << c.spec.Kind;
    }
    if (!c.can.Datagrams) {
      EXPECT_FALSE(wire.DatagramsReady()) << c.spec.Kind;
    }
    if (!c.can.BondStats) {
      EXPECT_TRUE(wire.BondStats().empty()) << c.spec.Kind;
    }
    if (!c.can.Hosted) {
      EXPECT_TRUE(wire.Up()) << c.spec.Kind;
    }
  }
}

// Two wires built with two environments dial through their own: each
// fills only its own address cache and runs only its own socket hook; the
// default environment sees neither.
TEST(Build, WiresDialThroughTheirOwnEnvironment) {
  Runtime rt(1);
  namespace asio = boost::asio;
  // Port 0 lets the system pick a free port, which is then read back into p.Port.
  asio::ip::tcp::acceptor acc(rt.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen();
  PathSpec p = Spec("ss");
  p.Host = "localhost";
  p.Port = acc.local_endpoint().port();
  p.Cipher = "aes-128-gcm";
  p.Password = "pw";

  // Each side owns a fresh environment and counts calls to its own socket hook; the lambda
  // captures that side's address, so each call is counted on the right side.
  struct Side {
    Env env = NewEnv();
    std::atomic<int> sockets{0};
    std::shared_ptr<Wire> wire;
  } a, b;
  for (Side* s : {&a, &b}) {
    s->env.dialControl = [s](int, int) {
      s->sockets++;
      // An empty Error lets the dial go ahead.
      return Error{};
    };
    auto w = Build(p, s->env);
    ASSERT_TRUE(w.ok()) << w.error().message();
    s->wire = *w;
  }
  // The default environment's entry is captured first so the end of the test can show it was left
  // untouched.
  const std::string before = DefaultEnv().addrs->get("localhost");
  b.env.addrs->put("localhost", "127.0.0.9");  // only b's wire would try this (nothing listens there)

  RunSync(rt.strand(), [&]() -> Task<void> {
    auto s = co_await a.wire->Dial(Context::Background());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) (*s)->Close();
  }());
  // a's dial resolved localhost and cached the address it reached, while b's cache still holds
  // only the planted entry and b's hook never ran.
  EXPECT_EQ(a.env.addrs->get("localhost"), "127.0.0.1");
  EXPECT_EQ(b.env.addrs->get("localhost"), "127.0.0.9");
  EXPECT_GE(a.sockets.load(), 1);
  EXPECT_EQ(b.sockets.load(), 0);

  int aSockets = a.sockets.load();
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto s = co_await b.wire->Dial(Context::Background());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (s.ok()) (*s)->Close();
  }());
  EXPECT_EQ(b.env.addrs->get("localhost"), "127.0.0.1") << "the dead cached address was replaced";
  EXPECT_GE(b.sockets.load(), 2) << "the cached try and the dial by name";
  // b's dial left a's hook count unchanged.
  EXPECT_EQ(a.sockets.load(), aSockets);
  EXPECT_EQ(DefaultEnv().addrs->get("localhost"), before);

  // Forgetting the servers of one environment leaves the other's alone.
  a.env.gate->done(Context::Background(), "localhost", "firefox", false, Error::New("tls: handshake failure"));
  b.env.gate->done(Context::Background(), "localhost", "firefox", false, Error::New("tls: handshake failure"));
  // forgetServers empties a's address cache and releases its gate hold, while b keeps both.
  a.env.forgetServers();
  EXPECT_EQ(a.env.addrs->get("localhost"), "");
  EXPECT_FALSE(a.env.gate->held("localhost", "chrome"));
  EXPECT_EQ(b.env.addrs->get("localhost"), "127.0.0.1");
  EXPECT_TRUE(b.env.gate->held("localhost", "chrome"));
}

}  // namespace
}  // namespace sb::wire
