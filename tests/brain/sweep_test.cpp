// Sweeps: when one is due and with which paths, how probe results are read
// (a clear winner, a leader that keeps its lead, a draw), and what a
// network switch does to a running sweep.
#include <gtest/gtest.h>

#include <algorithm>

#include "brain/brain.h"
#include "core/format.h"
#include "fixtures.h"

namespace sb::brain {
namespace {

using testing::kT0;

// A brain whose leader "a" was put in doubt at t.
Brain doubted(int64_t t, Config cfg = DefaultConfig()) {
  Brain b("default", testing::Paths({"a", "b", "c"}), 11, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.NoteRace("a", true, kT0 + 1, t);
  b.NoteRace("a", true, kT0 + 2, t);
  return b;
}

// The leader "a" measured slow: two goodput samples of 64 KB/s.
void makeSlow(Brain& b, int64_t t) {
  b.NoteGoodput("a", 262144, 4000, t - 10000, t);
  b.NoteGoodput("a", 262144, 4000, t - 5000, t + 1);
}

TEST(BrainSweepDue, NothingWrongOrDisabledNoSweep) {
  Brain b("default", testing::Paths({"a", "b", "c"}), 1);
  b.Pick(kT0, "x", DstClass::Web);
  EXPECT_TRUE(b.SweepDue(kT0 + 100000).empty());
  Config off;
  off.SweepMs = 0;
  Brain d = doubted(kT0 + 1000, off);
  EXPECT_TRUE(d.SweepDue(kT0 + 100000).empty());
  EXPECT_EQ(d.Sweep(), nullptr);
}

TEST(BrainSweepDue, DoubtSweepsOncePerInterval) {
  const int64_t t = kT0 + 1000;
  Brain b = doubted(t);
  auto list = b.SweepDue(t);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "a");  // the leader first
  EXPECT_TRUE(std::is_permutation(list.begin() + 1, list.end(), std::vector<std::string>{"b", "c"}.begin()));
  auto e = b.J().WithAct("sweep");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Why, "the leader is in doubt: probing 3 paths");
  EXPECT_EQ(e[0].Path, "a");
  EXPECT_EQ(b.SweptAt(), t);
  EXPECT_EQ(b.SweepLeft(), 3);
  // Nothing new while probes run.
  EXPECT_TRUE(b.SweepDue(t + 20000).empty());
  for (const char* p : {"a", "b", "c"}) b.Swept(p, 0, 100, false, t + 200);
  EXPECT_EQ(b.SweepLeft(), 0);
  // A second doubt 10 s later: still within the sweep interval.
  b.NoteRace("a", false, t + 9000, t + 9000);
  b.NoteRace("a", true, t + 9500, t + 10000);
  b.NoteRace("a", true, t + 9600, t + 10000);
  EXPECT_EQ(b.RaceDoubt(), t + 10000);
  EXPECT_TRUE(b.SweepDue(t + 10000).empty());
  EXPECT_TRUE(b.SweepDue(t + 14999).empty());
  EXPECT_EQ(b.SweepDue(t + 15000).size(), 3u);
}

TEST(BrainSweepDue, Reasons) {
  const int64_t t = kT0 + 1000;
  {
    Brain b("default", testing::Paths({"a", "b", "c"}), 1);
    b.Pick(kT0, "x", DstClass::Web);
    makeSlow(b, t);
    // b has fresh goodput (not fast enough to take the lead at once): it is
    // measured and left out.
    b.NoteGoodput("b", 262144, 2000, t - 3000, t);
    EXPECT_EQ(b.SweepDue(t + 10), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(b.J().WithAct("sweep").back().Why, "the leader is slow: probing 2 paths");
  }
  {
    // Enough measured paths: no sweep.
    Config cfg;
    cfg.SweepMax = 1;
    Brain b("default", testing::Paths({"a", "b", "c"}), 1, cfg);
    b.Pick(kT0, "x", DstClass::Web);
    makeSlow(b, t);
    b.NoteGoodput("b", 262144, 2000, t - 3000, t);
    b.NoteGoodput("c", 262144, 2000, t - 3000, t);
    EXPECT_TRUE(b.SweepDue(t + 10).empty());
  }
  {
    // Throttled inside the site's records: paths known to be fast and
    // unmeasured paths are probed.
    Brain b("default", testing::Paths({"a", "b", "c", "d"}), 1);
    b.Pick(kT0, "x", DstClass::Web);
    b.NoteSlow("a", 100000, 5000, kT0 + 10, t);
    b.NoteSlow("a", 100000, 5000, kT0 + 10, t + 1);
    b.NoteGoodput("b", 262144, 500, t - 3000, t);   // fast: probed
    b.NoteGoodput("c", 262144, 5000, t - 3000, t);  // known slow: not probed
    auto list = b.SweepDue(t + 10);
    std::sort(list.begin() + 1, list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_EQ(b.J().WithAct("sweep").back().Why, "the leader holds flows back: probing 3 paths");
  }
  {
    // Answers late: paths with fewer than 3 answer samples are probed.
    Brain b("default", testing::Paths({"a", "b", "c"}), 1);
    b.Pick(kT0, "x", DstClass::Web);
    for (int i = 0; i < 5; i++) b.Observe(testing::Delivered("a", t + i, 50000, 900));
    for (int i = 0; i < 3; i++) b.Observe(testing::Delivered("b", t + i, 50000, 100));
    EXPECT_EQ(b.SweepDue(t + 10), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(b.J().WithAct("sweep").back().Why, "the leader answers late: probing 2 paths");
  }
  {
    // Two unanswered requests in the last 10 s.
    Brain b("default", testing::Paths({"a", "b"}), 1);
    b.Pick(kT0, "x", DstClass::Web);
    b.NoteUnanswered("a", kT0 + 10, t);
    EXPECT_TRUE(b.SweepDue(t).empty());
    b.NoteUnanswered("a", kT0 + 10, t + 100);
    EXPECT_EQ(b.SweepDue(t + 200), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(b.J().WithAct("sweep").back().Why, "the leader leaves requests unanswered: probing 2 paths");
  }
  {
    Config cfg;
    cfg.SweepAlways = true;
    cfg.SweepMax = 2;
    Brain b("default", testing::Paths({"a", "b", "c", "d"}), 1, cfg);
    b.Pick(kT0, "x", DstClass::Web);
    b.Observe(testing::Delivered("b", t));
    // Paths never measured come first; SweepMax cuts the rest.
    auto list = b.SweepDue(t + 10);
    std::sort(list.begin() + 1, list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(b.J().WithAct("sweep").back().Why, "every sweep interval: probing 3 paths");
  }
  {
    // Doubt from a trip: no leader, every available path probed.
    Brain b("default", testing::Paths({"a", "b", "c"}), 1);
    b.Pick(kT0, "x", DstClass::Web);
    b.Observe(testing::ResetAfter("a", t, 100));
    auto list = b.SweepDue(t + 10);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(b.J().WithAct("sweep").back().Path, "");
  }
}

// How one sweep over a (leader), b and c is judged from its probe results.
TEST(BrainSweepVerdict, Table) {
  struct Ev {
    const char* path;  // empty: only a judgement at that time
    int64_t at;        // ms after the sweep began
    int64_t ms;        // -1: the probe failed
  };
  struct Case {
    const char* name;
    std::vector<Ev> events;
    const char* leader;
    const char* why;  // of "lead_sweep", or "" when none
    bool decided;
    std::vector<const char*> lost;  // paths with a probe-lost mark
  };
  const std::vector<Case> cases = {
      {"leader within the limit keeps its lead", {{"b", 400, 400}, {"a", 900, 900}}, "a", "", true, {}},
      {"leader beyond the limit is replaced",
       {{"b", 400, 400}, {"a", 1500, 1500}},
       "b",
       "probe in 400 ms vs 1500 ms on a",
       true,
       {"c"}},
      {"leader's probe failed", {{"b", 400, 400}, {"a", 600, -1}}, "b", "probe in 400 ms, failed on a", true, {"a", "c"}},
      {"leader still running below the limit: wait", {{"b", 400, 400}, {"", 1399, 0}}, "a", "", false, {}},
      {"leader still running at the limit",
       {{"b", 400, 400}, {"", 1400, 0}},
       "b",
       "probe in 400 ms, not in 1400 ms on a",
       true,
       {"a", "c"}},
      {"the quickest wins, not the first in",
       {{"b", 500, 500}, {"c", 600, 300}, {"", 1300, 0}},
       "c",
       "probe in 300 ms, not in 1300 ms on a",
       true,
       {"a"}},
      {"equal times: the lower id", {{"c", 400, 400}, {"b", 400, 400}, {"a", 2000, 2000}}, "b",
       "probe in 400 ms vs 2000 ms on a", true, {}},
      {"the leader is quickest", {{"a", 300, 300}, {"b", 400, 200}}, "a", "", true, {}},
      {"a slow network: factor 3 of a slow quickest",
       {{"b", 2000, 2000}, {"a", 5000, 5000}},
       "a",
       "",
       true,
       {}},
      {"failures only: nothing decided", {{"b", 400, -1}, {"c", 500, -1}}, "a", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t t = kT0 + 1000;
    Brain b = doubted(t);
    ASSERT_EQ(b.SweepDue(t).size(), 3u);
    for (const Ev& e : c.events) {
      if (*e.path == 0) {
        b.SweepVerdict(t + e.at);
      } else {
        b.Swept(e.path, e.ms < 0 ? 0 : 2000000, e.ms < 0 ? e.at : e.ms, e.ms >= 0, t + e.at);
      }
    }
    EXPECT_EQ(b.Leader(), c.leader);
    auto won = b.J().WithAct("lead_sweep");
    if (*c.why == 0) {
      EXPECT_TRUE(won.empty());
      EXPECT_FALSE(b.Demoted("a", t + 5000));
    } else {
      ASSERT_EQ(won.size(), 1u);
      EXPECT_EQ(won[0].Why, c.why);
      EXPECT_EQ(won[0].Path, c.leader);
      EXPECT_TRUE(b.Demoted("a", t + 5000));
    }
    EXPECT_EQ(b.Sweep()->decided, c.decided);
    for (const char* p : {"a", "b", "c"}) {
      const bool lost = std::find_if(c.lost.begin(), c.lost.end(), [&](const char* x) { return std::string_view(x) == p; }) !=
                        c.lost.end();
      EXPECT_EQ(b.ProbeLost(p) != 0, lost) << p;
    }
  }
}

TEST(BrainSweepVerdict, NoLeaderTheQuickestLeads) {
  const int64_t t = kT0 + 1000;
  Brain b("default", testing::Paths({"a", "b", "c"}), 1);
  b.Pick(kT0, "x", DstClass::Web);
  b.Observe(testing::ResetAfter("a", t, 100));
  ASSERT_EQ(b.Leader(), "");
  ASSERT_EQ(b.SweepDue(t + 10).size(), 2u);
  b.Swept("c", 500000, 700, true, t + 710);
  EXPECT_EQ(b.Leader(), "c");
  EXPECT_EQ(b.J().WithAct("lead_sweep").back().Why, "probe in 700 ms, no leader");
  EXPECT_NE(b.ProbeLost("b"), 0);
  // The other probe's late report changes nothing.
  b.Swept("b", 500000, 300, true, t + 800);
  EXPECT_EQ(b.Leader(), "c");
  EXPECT_EQ(b.SweepLeft(), 0);
}

TEST(BrainSweepVerdict, ReportsCountOnce) {
  const int64_t t = kT0 + 1000;
  Brain b = doubted(t);
  ASSERT_EQ(b.SweepDue(t).size(), 3u);
  b.Swept("b", 0, 100, false, t + 100);
  b.Swept("b", 0, 100, false, t + 100);
  b.Swept("zz", 0, 100, false, t + 100);
  EXPECT_EQ(b.SweepLeft(), 2);
}

TEST(BrainSweepGoodput, ProbesMeasureThePath) {
  const int64_t t = kT0 + 1000;
  struct Case {
    int64_t bytes, ms;
    bool whole;
    double bps;  // 0: no sample
  };
  const std::vector<Case> cases = {
      {20480, 25000, false, 1000.0 * 20480 / 25000},  // cut, but 20 KiB in 25 s measure
      {2000000, 1000, true, 2000000},
      {1000, 5, true, 1000.0 * 1000 / 20},  // at least 20 ms
      {10000, 25000, false, 0},             // too little
      {20480, 19999, false, 0},             // too short
      {0, 0, true, 0},                      // no time
  };
  for (size_t i = 0; i < cases.size(); i++) {
    Brain b = doubted(t);
    ASSERT_EQ(b.SweepDue(t).size(), 3u);
    b.Swept("b", cases[i].bytes, cases[i].ms, cases[i].whole, t + 30000);
    const PathState* s = b.State("b");
    EXPECT_EQ(s->goodN, cases[i].bps > 0 ? 1 : 0) << "case " << i;
    EXPECT_DOUBLE_EQ(s->GoodputBps, cases[i].bps) << "case " << i;
  }
}

TEST(BrainSweepEven, DrawCalledOnlyWhenNoPathIsFarAhead) {
  const int64_t t = kT0 + 1000;
  struct Case {
    const char* name;
    int64_t at;                  // judged at ms after the start
    int64_t leaderBytes, other;  // progress
    bool answered;               // the leader answered a flow since the sweep began
    bool even;
  };
  const std::vector<Case> cases = {
      {"a draw", 3500, 50000, 150000, false, true},
      {"too early", 2999, 50000, 100, false, false},
      {"another path three times ahead", 3500, 50000, 150001, false, false},
      {"little progress anywhere: at least 16 KiB ahead counts", 3500, 1000, 16384, false, true},
      {"little progress: more than 16 KiB ahead is no draw", 3500, 1000, 16385, false, false},
      {"nothing on the leader yet: wait for 6 s", 5999, 0, 0, true, false},
      {"nothing on the leader and it does not answer", 7000, 0, 0, false, false},
      {"nothing on the leader but it answers", 6000, 0, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Brain b = doubted(t);
    ASSERT_EQ(b.SweepDue(t).size(), 3u);
    if (c.answered) b.NoteAnswered("a", t + 100, t + 200);
    b.SweepProgress("a", c.leaderBytes);
    b.SweepProgress("b", c.other);
    b.SweepVerdict(t + c.at);
    EXPECT_EQ(b.SweepEven(), c.even);
    EXPECT_EQ(b.Sweep()->decided, c.even);
    if (c.even) {
      auto e = b.J().WithAct("sweep_even");
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].Path, "a");
      EXPECT_EQ(e[0].Why, sb::Sprintf("no probe in after %d ms, %d bytes on the leader and no path 3 times ahead: "
                                      "the network is slow, not the leader",
                                      c.at, c.leaderBytes));
      EXPECT_EQ(b.Leader(), "a");
    }
  }
  // A failed leader probe or a finished probe rules a draw out.
  Brain b = doubted(t);
  ASSERT_EQ(b.SweepDue(t).size(), 3u);
  b.SweepProgress("a", 50000);
  b.Swept("a", 50000, 2000, false, t + 2000);
  b.SweepVerdict(t + 4000);
  EXPECT_FALSE(b.SweepEven());
}

TEST(BrainSweepEven, DrawsSpaceTheNextSweeps) {
  // A slow leader keeps asking for sweeps; every draw doubles the wait, up
  // to four minutes.
  int64_t t = kT0 + 1000;
  Brain b("default", testing::Paths({"a", "b", "c"}), 1);
  b.Pick(kT0, "x", DstClass::Web);
  const std::vector<int64_t> waits = {60000, 120000, 240000, 240000};
  for (size_t i = 0; i <= waits.size(); i++) {
    makeSlow(b, t);
    ASSERT_FALSE(b.SweepDue(t + 10).empty()) << "sweep " << i;
    const int64_t at = t + 10;
    b.SweepProgress("a", 50000);
    b.SweepVerdict(at + 3000);
    ASSERT_TRUE(b.SweepEven()) << "sweep " << i;
    EXPECT_EQ(b.Sweep()->evens, int(i) + 1);
    for (const char* p : {"a", "b", "c"}) b.Swept(p, 0, 3100, false, at + 3100);
    if (i == waits.size()) break;
    makeSlow(b, at + 20000);
    EXPECT_TRUE(b.SweepDue(at + waits[i] - 1).empty()) << "sweep " << i;
    t = at + waits[i] - 10;
  }
  // Doubt does not wait for the back-off.
  const int64_t u = t + 20000;
  b.NoteRace("a", true, u, u);
  b.NoteRace("a", true, u, u);
  EXPECT_FALSE(b.SweepDue(u).empty());
  EXPECT_EQ(b.Sweep()->evens, 5);
}

TEST(BrainSweep, NetworkSwitchAbandonsTheSweep) {
  const int64_t t = kT0 + 1000;
  Brain b = doubted(t);
  b.SweepProgress("a", 50000);
  ASSERT_EQ(b.SweepDue(t).size(), 3u);
  b.SwitchNetwork("wifi:cafe", t + 100);
  b.Swept("b", 2000000, 300, true, t + 300);
  EXPECT_EQ(b.State("b")->goodN, 0);  // measured on the old network
  EXPECT_TRUE(b.Sweep()->done.empty());
  b.SweepVerdict(t + 400);
  EXPECT_TRUE(b.Sweep()->decided);
  EXPECT_TRUE(b.J().WithAct("lead_sweep").empty());
  b.Swept("a", 0, 300, false, t + 400);
  b.Swept("c", 0, 300, false, t + 400);
  EXPECT_EQ(b.SweepLeft(), 0);
}

TEST(BrainSweep, ProbedPathsAreNotSampledWhileTheirProbeRuns) {
  Config cfg;
  cfg.ExploreShare = 1;  // every pick may explore
  const int64_t t = kT0 + 1000;
  Brain b = doubted(t, cfg);
  ASSERT_EQ(b.SweepDue(t).size(), 3u);
  for (int i = 0; i < 40; i++) {
    Choice c = b.Pick(t + 100 + i, "x", DstClass::Web);
    EXPECT_EQ(c.Path, "a") << i;
  }
  b.Swept("b", 0, 100, false, t + 200);
  b.Swept("c", 0, 100, false, t + 200);
  int others = 0;
  for (int i = 0; i < 40; i++) others += b.Pick(t + 300 + i, "x", DstClass::Web).Path != "a";
  EXPECT_GT(others, 0);
}

}  // namespace
}  // namespace sb::brain
