// The wire contracts: the optional operations every wire has with harmless
// defaults, and the wire layer's sentinel errors, recognised by identity.
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/runtime.h"
#include "wire/addr.h"
#include "wire/errors.h"
#include "wire/wire.h"

namespace sb::wire {
namespace {

// A wire with nothing but the required operations.
class PlainWire : public Wire {
 public:
  // Dial always fails here; only DialPacket's default is exercised through this wire.
  Task<Result<std::shared_ptr<Session>>> Dial(Ctx) override { co_return Error::New("plain: no dial"); }
  PathSpec Spec() const override { return {}; }
  std::string ID() const override { return "plain"; }
  bool NeedsHandshake() const override { return true; }
  void Close() override {}
};

// A session that implements only Run and Close, so Framed and InRecord fall back to their
// defaults.
class PlainSession : public Session {
 public:
  Task<RunEnd> Run(Ctx, Target, std::span<const uint8_t>, UploadChan&, Writer&, Meter*) override {
    co_return RunEnd{};
  }
  void Close() override {}
};

// Every optional call must answer without failing: no abilities, no held handshake, no datagrams,
// empty bond stats, up.
TEST(Contracts, OptionalOperationsDefaultToHarmlessAnswers) {
  PlainWire w;
  Wire& any = w;
  EXPECT_EQ(any.Can(), Abilities{});
  EXPECT_FALSE(any.HandshakeHeld());
  EXPECT_FALSE(any.DatagramsReady());
  EXPECT_TRUE(any.BondStats().empty());
  EXPECT_TRUE(any.Up());
  any.Refresh(Clock::now());
  any.SetEndpoint(Endpoint{"127.0.0.1:1080", "u", "p"});
  bool called = false;
  // WatchConns by default never calls the callback, at least not while it is being registered.
  any.WatchConns([&](ConnEnd, uint64_t, TimePoint) { called = true; });
  EXPECT_FALSE(called);

  Runtime rt{1};
  // Starting from an error means the check still fails if the coroutine never assigns ps.
  Result<std::shared_ptr<PacketSession>> ps = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> { ps = co_await any.DialPacket(Context::Background()); }());
  ASSERT_FALSE(ps.ok());
  EXPECT_TRUE(is(ps.error(), kNoPackets));
  EXPECT_EQ(ps.error().message(), "wire: the path does not relay packets");

  PlainSession s;
  Session& sess = s;
  EXPECT_FALSE(sess.Framed());
  EXPECT_FALSE(sess.InRecord());
}

// Each sentinel must keep its exact text and be recognised by identity through two layers of
// wrapping.
TEST(Contracts, SentinelsKeepTheirTextAndAreFoundThroughWrapping) {
  struct Case {
    Error sentinel;
    std::string text;
  } cases[] = {
      {kPortRange, "wire: port out of range"},
      {kHandshakeHeld, "wire: handshake held back by pacing"},
      {kTransportDead, "wire: transport session is dead"},
      {kTargetRefused, "wire: the server could not reach the target"},
      {kNoPackets, "wire: the path does not relay packets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sentinel.message(), c.text);
    // %w wraps the error rather than copying only its text, which is what lets is() find the
    // sentinel inside.
    Error twice = Errorf("dial p1: %w", Error::Wrap("tunnel", c.sentinel));
    EXPECT_EQ(twice.message(), "dial p1: tunnel: " + c.text);
    EXPECT_TRUE(is(twice, c.sentinel)) << c.text;
    // The same words in a new error are not the sentinel.
    EXPECT_FALSE(is(Error::Wrap("dial p1", Error::New(c.text)), c.sentinel)) << c.text;
    for (const auto& other : cases) {
      if (&other != &c) {
        EXPECT_FALSE(is(twice, other.sentinel)) << c.text << " / " << other.text;
      }
    }
  }
}

// 65536 and -1 both fall outside 0 to 65535. Neither call may append any bytes before refusing.
TEST(Contracts, PortRangeIsTheSentinel) {
  std::vector<uint8_t> buf;
  EXPECT_TRUE(is(appendPortAddr(buf, "example.com", 65536), kPortRange));
  EXPECT_TRUE(is(appendSocksAddr(buf, "example.com", -1), kPortRange));
  EXPECT_TRUE(buf.empty());
}

}  // namespace
}  // namespace sb::wire
