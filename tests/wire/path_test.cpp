// The path record's derived views, targets, outcome texts and the wire
// factory's kind table.
#include <gtest/gtest.h>

#include "core/format.h"
#include "wire/io.h"
#include "wire/outcome.h"
#include "wire/path_spec.h"
#include "wire/target.h"
#include "wire/wire.h"

namespace sb::wire {
namespace {

// Only ID, Kind, Host and Port are set, so every other field starts at its default and each test
// sets just what it checks.
PathSpec Spec(std::string kind) {
  PathSpec p;
  p.ID = "p1";
  p.Kind = std::move(kind);
  p.Host = "srv.example";
  p.Port = 443;
  return p;
}

// ServerSNI takes the first non-empty of SNI, HostHeader, Host. Clearing HostHeader last shows
// that SNI wins on its own.
TEST(PathSpec, ServerSNIPrefersSNIThenHostHeaderThenHost) {
  PathSpec p = Spec("vless");
  EXPECT_EQ(p.ServerSNI(), "srv.example");
  p.HostHeader = "cdn.example";
  EXPECT_EQ(p.ServerSNI(), "cdn.example");
  p.SNI = "sni.example";
  EXPECT_EQ(p.ServerSNI(), "sni.example");
  p.HostHeader.clear();
  EXPECT_EQ(p.ServerSNI(), "sni.example");
}

// Per the table, tesbond keeps its name even when relayed, and any other kind with TURN gives
// vkturn. Otherwise ws, grpc or xhttp networks name the rail, then reality security, then vless,
// vmess or trojan fall to tls. hysteria2 gives hy2, and other kinds, tessaron included, keep their
// own name.
TEST(PathSpec, RailTable) {
  struct Case {
    std::string kind, network, security;
    bool turn;
    std::string rail;
  } cases[] = {
      {"tesbond", "", "", true, "tesbond"},  // bond wins over relaying
      {"vless", "ws", "tls", true, "vkturn"},
      {"ss", "", "", true, "vkturn"},
      {"ss", "", "", false, "ss"},
      {"vless", "grpc", "reality", false, "grpc"},
      {"vmess", "xhttp", "", false, "xhttp"},
      {"trojan", "ws", "tls", false, "ws"},
      {"vless", "tcp", "reality", false, "reality"},
      {"vless", "", "reality", false, "reality"},
      {"vless", "", "tls", false, "tls"},
      {"vmess", "", "", false, "tls"},
      {"trojan", "h2", "", false, "tls"},  // an unknown network falls through
      {"tessaron", "ws", "reality", false, "tessaron"},
      {"hysteria2", "", "", false, "hy2"},
      {"olcrtc", "", "", false, "olcrtc"},
      {"future", "", "", false, "future"},
  };
  for (const auto& c : cases) {
    PathSpec p = Spec(c.kind);
    p.Network = c.network;
    p.Security = c.security;
    // A default-constructed TURNSpec is enough; only its presence is tested.
    if (c.turn) p.TURN = std::make_shared<TURNSpec>();
    EXPECT_EQ(p.Rail(), c.rail) << c.kind << "/" << c.network << "/" << c.security << " turn=" << c.turn;
  }
}

// The table shows that a TURN relay or hysteria2's salamander obfs turns an otherwise HTTP-like
// kind into not HTTP-like, while olcrtc, ss and tesbond never are.
TEST(PathSpec, HTTPLikeTable) {
  struct Case {
    std::string kind, obfs;
    bool turn;
    bool like;
  } cases[] = {
      {"vless", "", false, true},       {"vmess", "", false, true},     {"trojan", "", false, true},
      {"tessaron", "", false, true},    {"hysteria2", "", false, true}, {"hysteria2", "salamander", false, false},
      {"olcrtc", "", false, false},     {"ss", "", false, false},       {"tesbond", "", false, false},
      {"vless", "", true, false},       {"tessaron", "", true, false},
  };
  for (const auto& c : cases) {
    PathSpec p = Spec(c.kind);
    p.Obfs = c.obfs;
    if (c.turn) p.TURN = std::make_shared<TURNSpec>();
    EXPECT_EQ(p.HTTPLike(), c.like) << c.kind << " obfs=" << c.obfs << " turn=" << c.turn;
  }
}

// Hosts containing a colon, IPv4-mapped IPv6 included, are bracketed before the port. Port 0
// prints as is, and %v formats through String.
TEST(Target, String) {
  EXPECT_EQ((Target{"example.com", 443}).String(), "example.com:443");
  EXPECT_EQ((Target{"1.2.3.4", 0}).String(), "1.2.3.4:0");
  EXPECT_EQ((Target{"2001:db8::1", 8080}).String(), "[2001:db8::1]:8080");
  EXPECT_EQ((Target{"::ffff:1.2.3.4", 53}).String(), "[::ffff:1.2.3.4]:53");
  EXPECT_EQ(Sprintf("%v", Target{"h", 1}), "h:1");
}

// Values outside the enum, 7 and -1, print "canceled". %d prints the underlying integer, 1 for
// ClientFin. The last two checks pin the numeric values of ConnPingLost and HandshakeTimedOut.
TEST(Outcome, Texts) {
  EXPECT_EQ(ToString(Outcome::RemoteFin), "remote_fin");
  EXPECT_EQ(ToString(Outcome::ClientFin), "client_fin");
  EXPECT_EQ(ToString(Outcome::Error), "error");
  EXPECT_EQ(ToString(Outcome::Canceled), "canceled");
  EXPECT_EQ(ToString(static_cast<Outcome>(7)), "canceled");
  EXPECT_EQ(ToString(static_cast<Outcome>(-1)), "canceled");
  EXPECT_EQ(Sprintf("%v %d", Outcome::ClientFin, Outcome::ClientFin), "client_fin 1");
  EXPECT_EQ(int(ConnPingLost), 3);
  EXPECT_EQ(int(HandshakeTimedOut), 2);
}

// appGone keeps the write error's text and unwraps to it, so is() still finds kClosedPipe. An
// empty error becomes kClosedPipe itself.
TEST(AppGone, CarriesAndUnwrapsTheWriteError) {
  Error w = Error::Wrap("write tcp", errs::kClosedPipe);
  Error g = appGone(w);
  EXPECT_EQ(g.message(), w.message());
  EXPECT_TRUE(g.unwrap() == w);
  EXPECT_TRUE(g.is(errs::kClosedPipe));
  EXPECT_EQ(appGone(Error()).message(), errs::kClosedPipe.message());
}

// kAppGone is found through any number of wraps but never by matching text. A bare %w wrapper or a
// new error with the same message and cause is not appGone.
TEST(AppGone, RecognisedByItsMarkNotByItsShape) {
  Error w = Error::Wrap("write tcp", errs::kClosedPipe);
  struct Case {
    const char* name;
    Error err;
    bool gone;
  } cases[] = {
      {"marked", appGone(w), true},
      {"wrapped once", Error::Wrap("pump", appGone(w)), true},
      {"wrapped twice", Errorf("flow p1: %w", Error::Wrap("pump", appGone(w))), true},
      {"the write error itself", w, false},
      // A wrapper that adds no context repeats its cause's text word for
      // word: the shape of appGone, but not appGone.
      {"bare %w wrapper", Errorf("%w", w), false},
      {"same text, new error", Error::Wrapped(w.message(), w), false},
      {"other error", Error::Wrap("read", errs::kEOF), false},
      {"no error", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is(c.err, kAppGone), c.gone) << c.name;
}

}  // namespace
}  // namespace sb::wire
