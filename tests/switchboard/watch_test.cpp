// The watch driven tick by tick: a meter fed by the test, a test clock and a
// host whose verdicts are fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_host.h"
#include "switchboard/thresholds.h"
#include "switchboard/watch.h"
#include "test_clock.h"

namespace sb::switchboard {
namespace {

using testing::FakeHost;
using testing::TestClock;
using Bytes = std::vector<uint8_t>;

Bytes Record(uint16_t len, size_t have) {
  Bytes b = {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  b.resize(5 + have, 0xAA);
  return b;
}

struct Rig;
// Something that happens `at` ms after the attempt started.
struct Event {
  int64_t at;
  std::function<void(Rig&)> act;
};

struct Rig {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  FakeHost host{clock};
  Attempt a;
  int64_t t0 = clock->nowMs();

  Rig() {
    host.cfg_.StallMs = 300;
    a.path = "p";
    a.start = clock->instant();
    a.startMs = t0;
    a.m = std::make_shared<FlowMeter>([c = clock] { return c->nowMs(); }, nullptr, 65536);
  }

  // Ticks the watch as its runner would, with `events` in between, until it
  // ends the session (returns when, in ms after the start) or `horizon` passes
  // (returns -1). A suspension that passes a tick's time wakes the watch at once.
  int64_t Drive(Watch& w, int64_t horizon, std::vector<Event> events) {
    std::sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.at < y.at; });
    size_t next = 0;
    int64_t tickAt = w.next(clock->nowMs());
    for (int guard = 0; guard < 1000; ++guard) {
      if (next < events.size() && t0 + events[next].at <= tickAt) {
        int64_t at = t0 + events[next].at;
        if (at > clock->nowMs()) clock->advance(at - clock->nowMs());
        events[next++].act(*this);
        if (clock->nowMs() < tickAt) continue;
      } else {
        if (tickAt > t0 + horizon) return -1;
        clock->advance(tickAt - clock->nowMs());
      }
      int64_t now = clock->nowMs();
      if (w.tick(now)) return now - t0;
      tickAt = w.next(now);
    }
    ADD_FAILURE() << "the watch never reached the horizon";
    return -1;
  }
};

Event Up(int64_t at, size_t n) {
  return {at, [n](Rig& r) { r.a.m->Up(Bytes(n, 'u')); }};
}
Event Down(int64_t at, Bytes b) {
  return {at, [b](Rig& r) { r.a.m->Down(b); }};
}
Event Suspend(int64_t at, int64_t ms) {
  return {at, [ms](Rig& r) { r.clock->suspend(ms); }};
}

int Count(const std::vector<std::string>& notes, const std::string& what) {
  return static_cast<int>(std::count(notes.begin(), notes.end(), what));
}

TEST(Watch, VerdictsOverOneAttempt) {
  struct Case {
    const char* name;
    bool prelude;  // the first bytes went out with the dial
    std::function<void(FakeHost&)> brain;
    std::vector<Event> events;
    int64_t horizon;
    int64_t endAfterMin, endAfterMax;  // -1, -1: lives to the horizon
    bool cut, condemned;
    std::vector<std::pair<std::string, int>> notes;  // note, times
  } cases[] = {
      {"no answer: cut after the first-byte deadline", true, {}, {}, 5000, 801, 1050, true, false,
       {{"answered p", 0}}},
      {"no answer, nothing sent: no deadline", false, {}, {}, 5000, -1, -1, false, false, {}},
      {"the first upload starts the deadline", false, {}, {Up(1000, 10)}, 5000, 1801, 2050, true, false, {}},
      {"answered with whole records, then quiet: lives on", true, {}, {Down(100, Record(100, 100))}, 5000, -1, -1,
       false, false, {{"answered p", 1}, {"stall p", 0}}},
      {"stall inside a record: noted once", true, {}, {Down(100, Record(200, 50))}, 5000, -1, -1, false, false,
       {{"answered p", 1}, {"stall p", 1}}},
      {"stall inside a record on a tripped path: condemned", true, [](FakeHost& h) { h.trip = true; },
       {Down(100, Record(200, 50))}, 5000, 400, 1500, false, true, {}},
      {"a lost probe and a request unanswered for 2 s: condemned", true,
       [](FakeHost& h) { h.lostProbe = h.clock()->nowMs(); }, {Down(100, Record(5, 5)), Up(200, 10)}, 5000, 2200,
       3300, false, true, {}},
      {"a suspension, then a request unanswered past the deadline: cut, the path lost", true, {},
       {Down(100, Record(5, 5)), Suspend(1500, 2500), Up(4500, 10)}, 9000, 5300, 6600, true, false,
       {{"lost p", 1}}},
      {"two suspensions a tick apart are not one", true, {},
       {Down(100, Record(5, 5)), Suspend(1500, 1200), Suspend(2000, 1200), Up(5000, 10)}, 9000, -1, -1, false,
       false, {{"lost p", 0}}},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.brain) c.brain(r.host);
    Watch w(r.host, r.a, 800, c.prelude ? r.t0 : 0, false);
    int64_t end = r.Drive(w, c.horizon, c.events);
    if (c.endAfterMin < 0) {
      EXPECT_EQ(end, -1) << c.name;
    } else {
      EXPECT_GE(end, c.endAfterMin) << c.name;
      EXPECT_LE(end, c.endAfterMax) << c.name;
    }
    EXPECT_EQ(w.cut(), c.cut) << c.name;
    EXPECT_EQ(r.a.condemned, c.condemned) << c.name;
    auto notes = r.host.Notes();
    for (const auto& [what, n] : c.notes) EXPECT_EQ(Count(notes, what), n) << c.name << ": " << what;
  }
}

// A flow that wakes after a suspension ends when another flow on its path
// was already found lost after the wake.
TEST(Watch, FlowEndsWhenItsPathWasLostAfterTheWake) {
  Rig r;
  Watch w(r.host, r.a, 800, r.t0, false);
  int64_t end = r.Drive(w, 6000,
                        {Down(100, Record(5, 5)), Suspend(1500, 2500),
                         {4100, [](Rig& r) { r.host.markLost("p", r.clock->nowMs()); }}});
  EXPECT_GE(end, 4100);
  EXPECT_LE(end, 5100);
  EXPECT_FALSE(w.cut());
  EXPECT_FALSE(r.a.condemned);
}

// Ticks are fast until the answer, slow after it, fast again while a
// request waits and slow once it is answered.
TEST(Watch, TickPeriodFollowsWhatTheFlowWaitsFor) {
  Rig r;
  Watch w(r.host, r.a, 800, r.t0, false);
  EXPECT_EQ(w.periodMs(), limits::kFastTickMs);
  EXPECT_EQ(w.next(1001), 1250);
  r.Drive(w, 400, {Down(100, Record(5, 5))});  // the first tick after the answer
  EXPECT_EQ(w.periodMs(), limits::kSlowTickMs);
  r.a.m->Up(Bytes(200, 'u'));
  int64_t asked = r.clock->nowMs() - r.t0;
  r.Drive(w, asked + 2100, {});
  EXPECT_EQ(w.periodMs(), limits::kFastTickMs);
  r.Drive(w, asked + 2400, {Down(asked + 2200, Record(5, 5))});
  EXPECT_EQ(w.periodMs(), limits::kSlowTickMs);
}

// A pinned probe's slowness and unanswered requests are not the path's notes.
TEST(Watch, PinnedProbesDoNotNoteUnanswered) {
  for (bool pinned : {false, true}) {
    Rig r;
    Watch w(r.host, r.a, 60000, r.t0, pinned);
    r.Drive(w, 6000, {Down(100, Record(5, 5)), Up(200, 200)});
    EXPECT_EQ(Count(r.host.Notes(), "unanswered p"), pinned ? 0 : 1) << "pinned=" << pinned;
  }
}

}  // namespace
}  // namespace sb::switchboard
