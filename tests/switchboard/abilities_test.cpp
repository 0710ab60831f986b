// The switchboard uses a wire's optional abilities through the contracts
// (pacing, refresh, connection ends, hosted transports, framed sessions) and
// knows the wire's errors by identity, never by their text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/format.h"
#include "core/pipe.h"
#include "core/runtime.h"
#include "switchboard/switchboard.h"
#include "test_clock.h"

namespace sb::switchboard {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::TestClock;

// How one scripted path behaves: the wire's abilities and the session's answers. Make stores it by
// path ID, the factory copies it into each AbleWire, and Dial copies it again into every session.
struct Script {
  wire::Abilities can;
  bool held = false;      // HandshakeHeld (also makes NeedsHandshake true)
  bool framed = false;    // the session's Framed
  bool inRecord = false;  // the session's InRecord
  bool answer = true;     // the session answers "hello" before going quiet
  Error fail;             // when set, Run ends at once with "error" and this cause
};

// Counts what the switchboard did to one path's wire and sessions. The wire and every session it
// dials share it, so the test can read the counts after the flow has ended.
struct Seen {
  std::atomic<int> dials{0}, refreshes{0}, watchers{0}, runs{0};
  std::mutex mu;
  std::condition_variable cv;
  // The last callback passed to WatchConns, guarded by mu; the test copies it out under the same
  // lock and calls it to fake connection ends.
  wire::ConnWatch watch;

  // The count goes up under the lock before notifying, so a waiter that has just checked its
  // predicate cannot miss the change and sleep through it.
  void ran() {
    {
      std::lock_guard lk(mu);
      ++runs;
    }
    cv.notify_all();
  }
  // Waits in real time (up to 10 s), not on the test clock; returns false if fewer than n sessions
  // have started Run by then.
  bool waitRuns(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return runs.load() >= n; });
  }
};

class AbleSession final : public wire::Session {
 public:
  AbleSession(Script s, std::shared_ptr<Seen> seen) : s_(std::move(s)), seen_(std::move(seen)) {}
  // Reports the start, then either ends at once with Error and the scripted cause, or sends
  // "hello" to the client (metered as downstream). It then drains the upload until it closes and
  // waits for the context; a failed write to the client ends as ClientFin.
  Task<wire::RunEnd> Run(Ctx ctx, wire::Target, std::span<const uint8_t>, wire::UploadChan& up, wire::Writer& app,
                         wire::Meter* meter) override {
    seen_->ran();
    if (s_.fail) co_return wire::RunEnd{wire::Outcome::Error, s_.fail};
    if (s_.answer) {
      Bytes hello = {'h', 'e', 'l', 'l', 'o'};
      if (meter) meter->Down(hello);
      if (Error e = co_await app.write(hello); e) co_return wire::RunEnd{wire::Outcome::ClientFin, Error()};
    }
    for (;;) {
      auto c = co_await up.recv(ctx);
      // Nothing received means the upload is closed. The session still stays open after that, so
      // only the switchboard's own watch or the test's cancel can end it.
      if (!c) break;
      if (meter) meter->Up(c->bytes());
    }
    // Waiting on cancellation keeps the session alive with no more bytes, which is the silence the
    // first-byte and stall tests depend on.
    co_await ctx->wait();
    co_return wire::RunEnd{wire::Outcome::Canceled, ctx->err()};
  }
  void Close() override {}
  bool Framed() const override { return s_.framed; }
  bool InRecord() const override { return s_.inRecord; }

 private:
  Script s_;
  std::shared_ptr<Seen> seen_;
};

class AbleWire final : public wire::Wire {
 public:
  AbleWire(wire::PathSpec spec, Script s, std::shared_ptr<Seen> seen)
      : spec_(std::move(spec)), s_(std::move(s)), seen_(std::move(seen)) {}
  // Always succeeds and counts the dial; each session gets its own copy of the script but shares
  // the path's Seen.
  Task<Result<std::shared_ptr<wire::Session>>> Dial(Ctx) override {
    seen_->dials++;
    co_return std::shared_ptr<wire::Session>(std::make_shared<AbleSession>(s_, seen_));
  }
  wire::PathSpec Spec() const override { return spec_; }
  std::string ID() const override { return spec_.ID; }
  // One flag drives both NeedsHandshake and HandshakeHeld; the held test expects such a path never
  // to be dialed.
  bool NeedsHandshake() const override { return s_.held; }
  void Close() override {}
  wire::Abilities Can() const override { return s_.can; }
  bool HandshakeHeld() const override { return s_.held; }
  void Refresh(TimePoint) override { seen_->refreshes++; }
  // Counts the call, then stores the callback under the mutex the test takes to read it.
  void WatchConns(wire::ConnWatch w) override {
    seen_->watchers++;
    std::lock_guard lk(seen_->mu);
    seen_->watch = std::move(w);
  }

 private:
  wire::PathSpec spec_;
  Script s_;
  std::shared_ptr<Seen> seen_;
};

class AbilitiesTest : public ::testing::Test {
 protected:
  // Two threads; every spawned client and server coroutine runs on a strand from this runtime.
  Runtime rt{2};
  // Given to each switchboard through cfg.Clock, so deadlines move only when a test ticks it;
  // finished tasks wake it.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::vector<std::future<void>> serving;  // one per connection handed to a switchboard
  // Keyed by path ID and overwritten by each Make, so a loop that reuses the ID "p" gets a fresh
  // Seen every round.
  std::map<std::string, Script> scripts;
  std::map<std::string, std::shared_ptr<Seen>> seen;

  // The factory returns an AbleWire for every path, so the loopback address and port 9 are never
  // contacted. Timings are shortened: a 50 ms first-payload wait, a 300 ms stall, and an 800 ms
  // first-byte limit and cap. If New fails, the expectation is recorded and null is returned.
  std::shared_ptr<Switchboard> Make(const std::vector<std::pair<std::string, Script>>& paths) {
    catalogue::Catalogue cat;
    for (const auto& [id, script] : paths) {
      catalogue::Entry e;
      e.ID = id;
      e.Spec.ID = id;
      e.Spec.Kind = "vless";
      e.Spec.Host = "127.0.0.1";
      e.Spec.Port = 9;
      cat.Paths.push_back(e);
      scripts[id] = script;
      seen[id] = std::make_shared<Seen>();
    }
    Config cfg = DefaultConfig();
    cfg.FirstPayloadWait = 50ms;
    cfg.StallMs = 300;
    cfg.FirstByteTimeout = 800ms;
    cfg.Brain.FirstByteDeadlineCapMs = 800;
    cfg.Clock = clock;
    auto sb = Switchboard::New(cat, cfg, [this](const wire::PathSpec& s) -> Result<std::shared_ptr<wire::Wire>> {
      return std::shared_ptr<wire::Wire>(std::make_shared<AbleWire>(s, scripts[s.ID], seen[s.ID]));
    });
    EXPECT_TRUE(sb.ok()) << sb.error().message();
    return sb.ok() ? *sb : nullptr;
  }

  // One client over an in-process pipe: CONNECT example.com:443, send a
  // request, half-close (unless `hold`: then it keeps sending open until the
  // flow ends), read until the end. Ready when the client is done.
  std::future<void> Start(Switchboard& sb, Ctx ctx, bool hold = false) {
    auto [cli, srv] = Pipe();
    auto served = std::make_shared<std::promise<void>>();
    serving.push_back(served->get_future());
    // Each finishing task fulfils its promise and wakes the clock, so a tick waiting on readiness
    // notices the end.
    Spawn(rt.strand(), Serve(sb.shared_from_this(), ctx, std::move(srv)), [served, c = clock] {
      served->set_value();
      c->wake();
    });
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    Spawn(rt.strand(), Talk(std::move(cli), hold), [done, c = clock] {
      done->set_value();
      c->wake();
    });
    return f;
  }

  void Client(Switchboard& sb, Ctx ctx) {
    EXPECT_EQ(Start(sb, std::move(ctx)).wait_for(30s), std::future_status::ready) << "the client never finished";
  }

  // Waits (bounded) until the switchboard has handled every connection.
  void Settle() {
    for (auto& f : serving) EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << "a connection is still served";
    serving.clear();
  }

  static bool Ready(const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // Ticks the flow's watch until `f` is ready or the clock moved on `ms`.
  void TickUntil(const std::future<void>& f, int64_t ms) {
    int64_t end = clock->nowMs() + ms;
    // The loop stops after 100 ticks, once the clock has moved ms, when f is ready, or when tick
    // returns false. For example, ms 3000 from nowMs 0 ends by nowMs 3000 at the latest.
    for (int i = 0; i < 100 && clock->nowMs() < end && !Ready(f); ++i) {
      if (!clock->tick([&] { return Ready(f); })) break;
    }
  }

 private:
  static Task<void> Serve(std::shared_ptr<Switchboard> sb, Ctx ctx, ConnPtr srv) {
    co_await sb->ServeConn(ctx, std::move(srv));
  }

  // Speaks SOCKS5: a greeting offering no authentication, then CONNECT to the 11-byte domain
  // example.com on port 443 (1*256+187). The 12 reply bytes are the 2-byte method choice plus a
  // 10-byte connect reply. Talk stops early if a read fails.
  static Task<void> Talk(ConnPtr cli, bool hold) {
    Bytes hello = {5, 1, 0};
    Bytes connect = {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187};
    co_await cli->write(hello);
    Bytes buf(4096);
    size_t replied = 0;
    while (replied < 12) {
      // CONNECT is sent only once exactly the two-byte method reply has been read.
      if (replied == 2) co_await cli->write(connect);
      auto r = co_await cli->read(buf);
      if (!r) co_return;
      replied += *r;
    }
    Bytes request = {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'};
    co_await cli->write(request);
    if (!hold) co_await cli->closeWrite();
    while (co_await cli->read(buf)) {
    }
  }
};

// Paced is set as well as held, yet nothing is dialed and no receipt is written; the client still
// finishes.
TEST_F(AbilitiesTest, HeldPathIsNotDialedAndLeavesNoReceipt) {
  Script s;
  s.can.Paced = true;
  s.held = true;
  auto sb = Make({{"held", s}});
  auto ctx = Context::WithCancel(Context::Background());
  Client(*sb, ctx);
  Settle();
  EXPECT_EQ(seen["held"]->dials.load(), 0);
  EXPECT_TRUE(sb->Receipts().empty());
  ctx->cancel();
}

// Each error is wrapped twice (Wrap, then Errorf with %w) and still matches the wire's sentinels.
// A dead transport shows as a negative WireReadyMs and a refused target as DstRefused; look-alike
// text alone sets neither, and every case ends as WireReset.
TEST_F(AbilitiesTest, WireErrorsAreKnownByIdentityThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    bool wireDead, refused;
  } cases[] = {
      {"transport dead", Errorf("tunnel: %w", Error::Wrap("stream", wire::kTransportDead)), true, false},
      {"target refused", Errorf("tunnel: %w", Error::Wrap("stream", wire::kTargetRefused)), false, true},
      // The same words in errors of their own mean nothing.
      {"dead by text only", Error::Wrap("stream", Error::New("wire: transport session is dead")), false, false},
      {"refused by text only", Error::New("wire: the server could not reach the target"), false, false},
  };
  for (const auto& c : cases) {
    Script s;
    s.fail = c.err;
    // A fresh switchboard per case, so each case yields exactly one receipt.
    auto sb = Make({{"p", s}});
    auto ctx = Context::WithCancel(Context::Background());
    Client(*sb, ctx);
    Settle();
    auto receipts = sb->Receipts();
    ASSERT_EQ(receipts.size(), 1u) << c.name;
    EXPECT_EQ(receipts[0].End, brain::End::WireReset) << c.name;
    EXPECT_EQ(receipts[0].WireReadyMs < 0, c.wireDead) << c.name;
    EXPECT_EQ(receipts[0].DstRefused, c.refused) << c.name;
    ctx->cancel();
  }
}

// A silent session on a wire that can refresh: the flow is cut as Timeout and Refresh is called at
// least once.
TEST_F(AbilitiesTest, CutFlowRefreshesItsWire) {
  Script s;
  s.can.Refresh = true;
  s.answer = false;
  auto sb = Make({{"mute", s}});
  auto ctx = Context::WithCancel(Context::Background());
  auto f = Start(*sb, ctx);
  // Ticking starts only once Run has begun, so the clock's advance falls on a flow that already
  // has its session.
  ASSERT_TRUE(seen["mute"]->waitRuns(1));
  TickUntil(f, 3000);  // past the first-byte deadline
  ASSERT_TRUE(Ready(f)) << "the flow was not cut";
  Settle();
  auto receipts = sb->Receipts();
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts[0].End, brain::End::Timeout);
  EXPECT_GE(seen["mute"]->refreshes.load(), 1);
  ctx->cancel();
}

TEST_F(AbilitiesTest, ConnectionEndsOfWatchingWiresReachTheBrain) {
  Script watching;
  watching.can.WatchConns = true;
  // WatchConns is expected during Make only for the wire whose abilities ask for it.
  auto sb = Make({{"w", watching}, {"plain", Script{}}});
  EXPECT_EQ(seen["plain"]->watchers.load(), 0);
  ASSERT_EQ(seen["w"]->watchers.load(), 1);
  wire::ConnWatch watch;
  {
    std::lock_guard lk(seen["w"]->mu);
    watch = seen["w"]->watch;
  }
  // A broken connection reported with 20000 is expected in ConnReset bucket 2, and a remote end
  // reported with 100 in ConnFin bucket 0.
  watch(wire::ConnBroken, 20000, Clock::now());
  watch(wire::ConnRemoteEnd, 100, Clock::now());
  auto counted = [&] {
    return sb->WithBrain([](brain::Brain& b) {
      const brain::PathState* st = b.State("w");
      return st && st->ConnReset.n[2] == 1 && st->ConnFin.n[0] == 1;
    });
  };
  // Polls up to 200 times at 10 ms, because the effect of the callback is seen only through
  // WithBrain.
  for (int i = 0; i < 200 && !counted(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(counted());
}

TEST_F(AbilitiesTest, HostedPathsSleepUntilTheirTransportIsUp) {
  Script hosted;
  hosted.can.Hosted = true;
  auto sb = Make({{"hosted", hosted}, {"plain", Script{}}});
  // Right after New, the hosted path is asleep in the brain and the plain one is not.
  EXPECT_TRUE(sb->WithBrain([](brain::Brain& b) { return b.Asleep("hosted"); }));
  EXPECT_FALSE(sb->WithBrain([](brain::Brain& b) { return b.Asleep("plain"); }));
}

// A framed session's own record test decides stalls; an unframed session's
// InRecord is never asked (its bytes, not TLS records, leave the meter's
// own tracker off).
TEST_F(AbilitiesTest, OnlyFramedSessionsAnswerForRecords) {
  struct Case {
    bool framed;
    int stalls;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& c : cases) {
    Script s;
    s.framed = c.framed;
    s.inRecord = true;
    auto sb = Make({{"p", s}});
    auto ctx = Context::WithCancel(Context::Background());
    // hold keeps the upload open, so the session stays in its drain loop and the only end is the
    // cancel.
    auto f = Start(*sb, ctx, true);
    ASSERT_TRUE(seen["p"]->waitRuns(1));
    // Stop the flow from outside after well over StallMs inside a record.
    TickUntil(f, 1500);
    // The cancel makes the session end as Canceled, leaving one receipt whose Stalls count is
    // checked.
    ctx->cancel();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    Settle();
    auto receipts = sb->Receipts();
    ASSERT_EQ(receipts.size(), 1u) << c.framed;
    EXPECT_EQ(receipts[0].Stalls, c.stalls) << c.framed;
  }
}

}  // namespace
}  // namespace sb::switchboard
