#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/pipe.h"
#include "core/runtime.h"
#include "scripted_wire.h"
#include "test_clock.h"
#include "switchboard/switchboard.h"

namespace sb::switchboard {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::ScriptedWire;
using testing::TestClock;
using testing::WireScript;
using testing::WireStats;
using Bytes = std::vector<uint8_t>;

class FlowTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::map<std::string, WireScript> scripts;
  std::map<std::string, std::shared_ptr<WireStats>> stats;
  std::vector<std::string> log;
  std::mutex logMu;
  std::vector<std::future<void>> serving;  // one per connection handed to a switchboard

  std::shared_ptr<Switchboard> Make(const std::vector<std::pair<std::string, WireScript>>& paths, Config cfg) {
    catalogue::Catalogue cat;
    for (const auto& [id, script] : paths) {
      catalogue::Entry e;
      e.ID = id;
      e.Spec.ID = id;
      e.Spec.Kind = "vless";  // web-like, so the brain races it as an escape
      e.Spec.Host = "127.0.0.1";
      e.Spec.Port = 9;
      cat.Paths.push_back(e);
      scripts[id] = script;
      stats[id] = std::make_shared<WireStats>();
    }
    cfg.Log = LogFn([this](std::string_view m) {
      std::lock_guard lk(logMu);
      log.emplace_back(m);
    });
    auto sb = Switchboard::New(cat, cfg, [this](const wire::PathSpec& s) -> Result<std::shared_ptr<wire::Wire>> {
      return std::shared_ptr<wire::Wire>(std::make_shared<ScriptedWire>(s, scripts[s.ID], stats[s.ID]));
    });
    EXPECT_TRUE(sb.ok()) << sb.error().message();
    return sb.ok() ? *sb : nullptr;
  }

  // Quick settings; on the test clock unless `realTime`.
  Config Quick(bool realTime = false) {
    Config cfg = DefaultConfig();
    cfg.FirstPayloadWait = 50ms;
    cfg.StallMs = 300;
    cfg.FirstByteTimeout = 800ms;
    cfg.Brain.FirstByteDeadlineCapMs = 800;
    if (!realTime) cfg.Clock = clock;
    return cfg;
  }

  struct ClientResult {
    Bytes reply;     // the SOCKS replies
    Bytes answer;    // what came back after them
    Error end;       // how reading ended
  };

  // One client over an in-process pipe: CONNECT example.com:443, send
  // `payload`, half-close (unless `hold`: then it keeps sending open until the
  // flow ends), read until the end. Ready when the client is done.
  std::future<ClientResult> Start(Switchboard& sb, Ctx ctx, Bytes payload, bool hold = false) {
    auto [cli, srv] = Pipe();
    auto served = std::make_shared<std::promise<void>>();
    serving.push_back(served->get_future());
    Spawn(rt.strand(), Serve(sb.shared_from_this(), ctx, std::move(srv)), [served, c = clock] {
      served->set_value();
      c->wake();
    });
    auto out = std::make_shared<ClientResult>();
    auto done = std::make_shared<std::promise<ClientResult>>();
    auto result = done->get_future();
    Spawn(rt.strand(), Talk(std::move(cli), std::move(payload), hold, out), [out, done, c = clock] {
      done->set_value(*out);
      c->wake();
    });
    return result;
  }

  ClientResult Client(Switchboard& sb, Ctx ctx, Bytes payload) {
    auto f = Start(sb, std::move(ctx), std::move(payload));
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the client never finished";
      return {};
    }
    return f.get();
  }

  // Waits (bounded) until the switchboard has handled every connection.
  void Settle() {
    for (auto& f : serving) EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << "a connection is still served";
    serving.clear();
  }

  template <class T>
  static bool Ready(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  // Ticks the flow's watch until `f` is ready or the clock moved on `ms`.
  template <class T>
  void TickUntil(const std::future<T>& f, int64_t ms) {
    int64_t end = clock->nowMs() + ms;
    for (int i = 0; i < 100 && clock->nowMs() < end && !Ready(f); ++i) {
      if (!clock->tick([&] { return Ready(f); })) break;
    }
  }

 private:
  static Task<void> Serve(std::shared_ptr<Switchboard> sb, Ctx ctx, ConnPtr srv) {
    co_await sb->ServeConn(ctx, std::move(srv));
  }

  static Task<void> Talk(ConnPtr cli, Bytes payload, bool hold, std::shared_ptr<ClientResult> out) {
    // The pipe has no buffer: read each reply before sending on.
    Bytes hello = {5, 1, 0};
    Bytes connect = {5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187};
    co_await cli->write(hello);
    Bytes buf(4096);
    while (out->reply.size() < 12) {
      if (out->reply.size() == 2) co_await cli->write(connect);
      auto r = co_await cli->read(buf);
      if (!r) {
        out->end = r.error();
        co_return;
      }
      out->reply.insert(out->reply.end(), buf.begin(), buf.begin() + *r);
    }
    co_await cli->write(payload);
    if (!hold) co_await cli->closeWrite();
    for (;;) {
      auto r = co_await cli->read(buf);
      if (!r) {
        out->end = r.error();
        break;
      }
      out->answer.insert(out->answer.end(), buf.begin(), buf.begin() + *r);
    }
  }
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A connection keeps its switchboard for as long as it is served: the
// caller's reference may go meanwhile (a replaced switchboard drops out of
// its session while a client is still greeting).
TEST_F(FlowTest, ConnectionOutlivesTheCallersReference) {
  auto sb = Make({{"p1", {}}}, Quick());
  ASSERT_TRUE(sb);
  auto [cli, srv] = Pipe();
  auto served = std::make_shared<std::promise<void>>();
  auto done = served->get_future();
  Spawn(rt.strand(), sb->ServeConn(Context::Background(), std::move(srv)), [served] { served->set_value(); });
  std::weak_ptr<Switchboard> weak = sb;
  sb.reset();
  // The task holds it from the moment it was made, started or not.
  for (int i = 0; i < 500; ++i) {
    auto held = weak.lock();
    ASSERT_TRUE(held) << "the task did not hold the switchboard before it started";
    if (held->ActiveFlows() > 0) break;
    held.reset();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(weak.expired()) << "nothing holds the switchboard while its connection is greeted";
  cli->close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired()) << "the switchboard outlived its last connection";
}

TEST_F(FlowTest, FailureBeforeAnswerIsReplayedOnAnotherPathAndClientSeesIntactStream) {
  auto sb = Make({{"bad", {Behaviour::FailEarly}}, {"good", {Behaviour::Echo}}}, Quick());
  auto ctx = Context::WithCancel(Context::Background());
  for (int i = 0; i < 8; ++i) {
    Bytes payload = Text("request number " + std::to_string(i));
    auto r = Client(*sb, ctx, payload);
    EXPECT_EQ(r.reply, (Bytes{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.answer, payload) << "flow " << i;
  }
  Settle();
  auto receipts = sb->Receipts();
  int badFirst = 0;
  for (const auto& rc : receipts) {
    if (rc.Path == "bad") {
      ++badFirst;
      EXPECT_EQ(rc.End, brain::End::WireReset);
      EXPECT_EQ(rc.FirstByteMs, -1);
      EXPECT_EQ(rc.DownAtFail, 0);
    } else {
      EXPECT_EQ(rc.End, brain::End::LocalClose);
      EXPECT_GE(rc.FirstByteMs, 0);
      EXPECT_GE(rc.AnswerMs, 1);  // the client spoke first
      EXPECT_EQ(rc.Dst, "example.com");
      EXPECT_EQ(rc.DstClass, brain::DstClass::Web);
    }
  }
  EXPECT_GT(badFirst, 0) << "the failing path was never tried first";
  if (HasFailure()) {
    for (const auto& l : log) std::cerr << l << "\n";
  }
  EXPECT_GT(sb->counters().retries.load(), 0);
  ctx->cancel();
}

TEST_F(FlowTest, RaceTakesTheFirstToConnectAndClosesTheLateOne) {
  // Both paths answer; "late" connects only after 1.5 s and ignores the
  // cancellation of its dial, so its session arrives after the race is won.
  Config cfg = Quick(true);
  cfg.Brain.FirstByteCapMs = 300;  // the second dial starts well before "late" connects
  cfg.Brain.StaggerPadMs = 100;
  auto sb = Make({{"late", {Behaviour::Echo, 1500ms, true}}, {"quick", {Behaviour::Echo}}}, cfg);
  auto ctx = Context::WithCancel(Context::Background());
  for (int i = 0; i < 4; ++i) {
    Bytes payload = Text("flow " + std::to_string(i));
    auto r = Client(*sb, ctx, payload);
    EXPECT_EQ(r.answer, payload);
  }
  Settle();
  // Every session of "late" that was made was either run or closed.
  auto& late = *stats["late"];
  EXPECT_TRUE(late.waitFor([&] { return late.dials.load() == late.runs.load() + late.closed.load(); }));
  EXPECT_GE(stats["quick"]->runs.load(), 1);
  EXPECT_EQ(late.runs.load(), 0);
  for (const auto& rc : sb->Receipts()) EXPECT_EQ(rc.Path, "quick") << "only the winner runs flows";
  ctx->cancel();
}

TEST_F(FlowTest, FlowThatNeverGetsAnAnswerIsCut) {
  auto sb = Make({{"mute", {Behaviour::Silent}}}, Quick());
  auto ctx = Context::WithCancel(Context::Background());
  int64_t started = clock->nowMs();
  auto f = Start(*sb, ctx, Text("GET / HTTP/1.1\r\n\r\n"), true);
  ASSERT_TRUE(stats["mute"]->waitFor([&] { return stats["mute"]->runs.load() == 1; }));
  TickUntil(f, 3000);
  ASSERT_TRUE(Ready(f)) << "the flow was not cut";
  EXPECT_TRUE(f.get().answer.empty());
  // Cut soon after the first-byte deadline (the brain's, at most about 800 ms).
  EXPECT_LT(clock->nowMs() - started, 2000);
  Settle();
  auto receipts = sb->Receipts();
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.front().Path, "mute");
  EXPECT_EQ(receipts.front().End, brain::End::Timeout);
  EXPECT_EQ(receipts.front().FirstByteMs, -1);
  ctx->cancel();
}

TEST_F(FlowTest, StallInsideRecordCountsAndSilenceBetweenRecordsDoesNot) {
  struct Case {
    Behaviour b;
    int stalls;
  } cases[] = {{Behaviour::StallInRecord, 1}, {Behaviour::QuietBetween, 0}};
  for (const auto& c : cases) {
    auto sb = Make({{"p", {c.b}}}, Quick());
    auto ctx = Context::WithCancel(Context::Background());
    auto f = Start(*sb, ctx, Text("hello"), true);
    ASSERT_TRUE(stats["p"]->waitFor([&] { return stats["p"]->runs.load() == 1; }));
    // Stop the flow from outside after well over StallMs of silence.
    TickUntil(f, 1500);
    ctx->cancel();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    Settle();
    auto receipts = sb->Receipts();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].Stalls, c.stalls) << static_cast<int>(c.b);
    EXPECT_GE(receipts[0].FirstByteMs, 0);
  }
}

TEST_F(FlowTest, DialFailuresAreReportedAndClientIsClosedAfterSuccessReply) {
  auto sb = Make({{"down", {Behaviour::DialFails}}}, Quick());
  auto ctx = Context::WithCancel(Context::Background());
  auto r = Client(*sb, ctx, Text("x"));
  EXPECT_EQ(r.reply, (Bytes{5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));  // success came before any dial
  EXPECT_TRUE(r.answer.empty());
  Settle();
  auto receipts = sb->Receipts();
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts[0].End, brain::End::WireReset);
  EXPECT_EQ(receipts[0].WireReadyMs, -1);
  ctx->cancel();
}

TEST_F(FlowTest, NoUsablePaths) {
  catalogue::Catalogue cat;
  for (const char* id : {"a", "b"}) {
    catalogue::Entry e;
    e.ID = id;
    e.Spec.ID = id;
    e.Spec.Kind = std::string(id) == "a" ? "olcrtc" : "nonsense";
    cat.Paths.push_back(e);
  }
  Config cfg = DefaultConfig();
  Result<std::shared_ptr<Switchboard>> sb = Switchboard::New(cat, cfg);
  ASSERT_FALSE(sb.ok());
  EXPECT_EQ(sb.error().message(), "switchboard: no usable paths");
}

}  // namespace
}  // namespace sb::switchboard
