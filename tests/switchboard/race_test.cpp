// Racing driven by scripted dials on a test clock, on one thread: no
// switchboard, no sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "switchboard/race.h"
#include "test_clock.h"
#include "wire/errors.h"

namespace sb::switchboard {
namespace {

namespace asio = boost::asio;
using testing::TestClock;

// A session that only counts how it ends.
class CountedSession final : public wire::Session {
 public:
  // closed points at the Rig's counter, which the tests compare with the number of sessions made.
  explicit CountedSession(int* closed) : closed_(closed) {}
  Task<wire::RunEnd> Run(Ctx, wire::Target, std::span<const uint8_t>, wire::UploadChan&, wire::Writer&,
                         wire::Meter*) override {
    // Nothing in these tests sends data; the session exists only to be handed out or closed.
    co_return wire::RunEnd{};
  }
  void Close() override { ++*closed_; }

 private:
  int* closed_;
};

// How a path's dial goes: it takes `ms` on the clock, then connects or fails;
// a deaf dial ignores its cancellation and completes anyway.
struct Dial {
  // Aggregate order is ms, ok, deaf: {5, false} fails 5 ms after the dial starts, {1000, true,
  // true} connects after 1000 ms even if canceled.
  int64_t ms = 0;
  bool ok = true;
  bool deaf = false;
};

// One noteRace report: the path it names and whether that path lost.
struct Note {
  std::string path;
  bool lost;
  bool operator==(const Note&) const = default;
};

// Holds the scripted dials and records each callback the race makes, so a test can compare start
// times, failures, notes and session counts.
class Rig {
 public:
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  const int64_t t0 = clock->nowMs();
  std::map<std::string, Dial> dials;
  std::vector<std::string> whites;  // the late white answers, in order

  // What the race did.
  std::vector<std::pair<std::string, int64_t>> started;  // path, ms after t0
  std::vector<std::string> failed;
  std::vector<Note> notes;
  // Counts every lateWhite call, including those made after whites ran out.
  int whiteAsks = 0;
  int made = 0, closed = 0;

  // Runs the race to its end and every dial to its own; the flow is canceled
  // `cancelAt` ms after the start (never when negative).
  RaceEnd Run(RacePlan plan, int64_t cancelAt = -1) {
    asio::io_context io;
    Ctx ctx = Context::WithCancel(Context::Background());
    std::optional<RaceEnd> out;
    asio::co_spawn(io, Drive(this, ctx, &plan, &out), asio::detached);
    // Each round runs all ready work, then either cancels at the requested moment or jumps the
    // clock to the next wake. Example: with dials of 1000 ms and cancelAt 150, the clock goes to
    // 100 for the stagger, then to 150, where the flow is canceled.
    for (int i = 0; i < 100; ++i) {
      io.restart();
      io.poll();
      int64_t now = clock->nowMs() - t0;
      if (cancelAt >= 0 && now >= cancelAt && !ctx->done()) {
        ctx->cancel();
        // Cancels without moving the clock, so the handlers woken by cancellation run at the
        // cancel time in the next round.
        continue;
      }
      int64_t next = clock->nextWake();
      // 0 means nothing is sleeping, so no later round could make progress.
      if (next == 0) break;
      if (cancelAt >= 0 && !ctx->done()) next = std::min(next, t0 + cancelAt);
      clock->advance(next - clock->nowMs());
    }
    EXPECT_TRUE(out.has_value()) << "the race did not end";
    return out ? *out : RaceEnd();
  }

 private:
  static Task<void> Drive(Rig* rig, Ctx ctx, RacePlan* plan, std::optional<RaceEnd>* out) {
    *out = co_await Race(ctx, rig->clock, rig->calls(), *plan);
  }

  // std::map::at throws for a path with no scripted Dial, so every path a race may start must be
  // in dials.
  static Task<Result<std::shared_ptr<wire::Session>>> Scripted(Rig* rig, Ctx ctx, Attempt* a) {
    a->dialAt = rig->clock->nowMs();
    rig->started.emplace_back(a->path, a->dialAt - rig->t0);
    Dial d = rig->dials.at(a->path);
    Ctx under = d.deaf ? Context::Background() : ctx;  // named: GCC 12 frees a ?: temporary in co_await twice
    // A canceled sleep returns before made is counted: a dial cut short never makes a session.
    if (Error e = co_await rig->clock->sleepFor(under, d.ms); e) co_return e;
    if (!d.ok) co_return Error::New("scripted: refused");
    // Counts every session made, winners and late ones alike.
    ++rig->made;
    co_return std::shared_ptr<wire::Session>(std::make_shared<CountedSession>(&rig->closed));
  }

  RaceCalls calls() {
    RaceCalls c;
    c.attempt = [this](const std::string& path, bool explore) {
      auto a = std::make_shared<Attempt>();
      a->path = path;
      a->explore = explore;
      a->startMs = clock->nowMs();
      return a;
    };
    // a stays valid while the dial runs because the race holds the shared_ptr that attempt
    // returned.
    c.dial = [this](Ctx ctx, Attempt& a) { return Scripted(this, std::move(ctx), &a); };
    c.lateWhite = [this](std::vector<std::string>&) {
      // Hands out the whites in order; once they run out it answers with an empty string and still
      // counts the ask.
      return whiteAsks < static_cast<int>(whites.size()) ? whites[whiteAsks++] : (++whiteAsks, std::string());
    };
    c.dialFailed = [this](const Attempt& a, const Error&) { failed.push_back(a.path); };
    // The two timing arguments are ignored; only the path and the lost flag are kept.
    c.noteRace = [this](const std::string& first, bool lost, int64_t, int64_t) { notes.push_back({first, lost}); };
    return c;
  }
};

using Started = std::vector<std::pair<std::string, int64_t>>;

TEST(Race, StaggeredDialsFailuresAndTheLateWhitePath) {
  struct Case {
    const char* name;
    std::map<std::string, Dial> dials;
    std::vector<std::string> whites;
    std::string winner;  // empty: no path connected
    Started started;
    std::vector<std::string> failed;
    std::vector<Note> notes;
    int whiteAsks;
  } cases[] = {
      {"first wins", {{"a", {10}}, {"b", {10}}}, {}, "a", {{"a", 0}}, {}, {{"a", false}}, 0},
      {"second wins after the stagger",
       {{"a", {1000}}, {"b", {10}}},
       {},
       "b",
       {{"a", 0}, {"b", 100}},
       {},
       {{"a", true}},
       0},
      {"first fails fast, second starts at once",
       {{"a", {5, false}}, {"b", {10}}},
       {},
       "b",
       {{"a", 0}, {"b", 5}},
       {"a"},
       {},
       0},
      {"all fail",
       {{"a", {5, false}}, {"b", {5, false}}},
       {},
       "",
       {{"a", 0}, {"b", 5}},
       {"a", "b"},
       {},
       1},
      {"the late white path when the list is done",
       {{"a", {5, false}}, {"b", {5, false}}, {"w", {10}}},
       {"w"},
       "w",
       {{"a", 0}, {"b", 5}, {"w", 10}},
       {"a", "b"},
       {},
       1},
      {"the late white path is asked for once",
       {{"a", {5, false}}, {"w", {5, false}}, {"w2", {5}}},
       {"w", "w2"},
       "",
       {{"a", 0}, {"w", 5}},
       {"a", "w"},
       {},
       1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.dials = c.dials;
    rig.whites = c.whites;
    std::vector<std::string> list;
    // The map iterates in key order, so the list is a, b; paths starting with 'w' are reachable
    // only through lateWhite.
    for (const auto& [p, d] : c.dials) {
      if (p[0] != 'w') list.push_back(p);
    }
    // The 100 is the stagger seen in the cases: b starts at 100 when a is still dialing, or
    // earlier when a fails first, as in the case where a fails at 5 and b starts at 5.
    RaceEnd end = rig.Run(RacePlan(list, 100, false, false));
    if (c.winner.empty()) {
      EXPECT_EQ(end.err.message(), "no path connected") << c.name;
      EXPECT_EQ(end.sess, nullptr) << c.name;
    } else {
      EXPECT_FALSE(end.err) << c.name << ": " << end.err.message();
      ASSERT_NE(end.a, nullptr) << c.name;
      EXPECT_EQ(end.a->path, c.winner) << c.name;
    }
    EXPECT_EQ(rig.started, c.started) << c.name;
    EXPECT_EQ(rig.failed, c.failed) << c.name;
    EXPECT_EQ(rig.notes, c.notes) << c.name;
    EXPECT_EQ(rig.whiteAsks, c.whiteAsks) << c.name;
    // In none of these cases does a session connect after the race is decided, so nothing is
    // closed.
    EXPECT_EQ(rig.closed, 0) << c.name;
  }
}

// A pinned path alone has nothing to stagger to and no late white path.
TEST(Race, PinnedAloneWaitsForItsDial) {
  Rig rig;
  rig.dials = {{"p", {3000}}};
  // p's 3000 ms dial is far past the 100 ms stagger, yet nothing else starts and no late white
  // path is asked for.
  RaceEnd end = rig.Run(RacePlan({"p"}, 100, false, true));
  ASSERT_NE(end.a, nullptr);
  EXPECT_EQ(end.a->path, "p");
  EXPECT_EQ(rig.started, (Started{{"p", 0}}));
  EXPECT_EQ(rig.whiteAsks, 0);
}

TEST(Race, CanceledFlowEndsTheRaceAndItsDials) {
  Rig rig;
  rig.dials = {{"a", {1000}}, {"b", {1000}}};
  // Canceled at 150, while a (started at 0) and b (started at 100) still sleep until 1000 and
  // 1100.
  RaceEnd end = rig.Run(RacePlan({"a", "b"}, 100, false, false), 150);
  EXPECT_TRUE(is(end.err, errs::kCanceled)) << end.err.message();
  EXPECT_EQ(rig.started, (Started{{"a", 0}, {"b", 100}}));
  EXPECT_TRUE(rig.failed.empty()) << "a dial ended by the flow's end is not the path's failure";
  EXPECT_EQ(rig.made, 0);
  EXPECT_EQ(rig.clock->sleepers(), 0u);
}

// Sessions made after the race was decided are closed, never handed out.
TEST(Race, LateWinnersAreClosed) {
  struct Case {
    const char* name;
    int64_t cancelAt;
    int made, closed;
  } cases[] = {
      {"after another path won", -1, 2, 1},
      {"after the flow ended", 150, 2, 2},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Both dials are deaf, so each finishes despite losing or the cancel. In the first case b
    // connects at 110 and wins, and a's session made at 1000 is closed. In the second both finish
    // after the cancel at 150 and both are closed.
    rig.dials = {{"a", {1000, true, true}}, {"b", {c.cancelAt < 0 ? 10 : 2000, true, true}}};
    RaceEnd end = rig.Run(RacePlan({"a", "b"}, 100, false, false), c.cancelAt);
    EXPECT_EQ(rig.made, c.made) << c.name;
    EXPECT_EQ(rig.closed, c.closed) << c.name;
    if (c.cancelAt < 0) {
      ASSERT_NE(end.a, nullptr) << c.name;
      EXPECT_EQ(end.a->path, "b") << c.name;
    } else {
      EXPECT_EQ(end.sess, nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace sb::switchboard
