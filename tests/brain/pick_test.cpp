// Leader choice: keeping and replacing the leader, floors, probes,
// Thompson sampling, spreading, race partners and UDP order.
#include <gtest/gtest.h>

#include <map>

#include "brain/brain.h"
#include "fixtures.h"

namespace sb::brain {
namespace {

using testing::kT0;

// A 1 MiB delivery whose busy time is chosen to give the requested goodput. For example, 60000 B/s
// gives BusyMs = 1048576000/60000, which truncates to 17476.
Receipt big(std::string path, int64_t at, double bps) {
  Receipt r = testing::Delivered(std::move(path), at, 1 << 20);
  r.BusyDown = 1 << 20;
  r.BusyMs = int64_t(1000.0 * (1 << 20) / bps);
  return r;
}

// With no priors, memory or receipts, the first listed path leads. The stagger and deadline shown
// are what a path gets with no measurements yet.
TEST(BrainPick, FirstPickAndNoFloorAtStart) {
  Config cfg;
  cfg.ExploreShare = 0;  // the very first flow may otherwise be a Thompson probe
  Brain b("default", testing::Paths({"a", "b", "c"}), 3, cfg);
  Choice c = b.Pick(kT0, "site.example", DstClass::Web);
  EXPECT_EQ(c.Path, "a");
  EXPECT_EQ(c.Why, "leader");
  EXPECT_FALSE(c.Explore);
  EXPECT_EQ(c.StaggerMs, 1500);
  EXPECT_EQ(c.DeadlineMs, 3900);
  EXPECT_FALSE(c.Escape.empty());
  EXPECT_NE(c.Escape, "a");
  auto init = b.J().WithAct("lead_init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].Why, "start: best by prior/memory");
  EXPECT_EQ(init[0].Path, "a");
  // No floor exploration during the first 600 s, with default settings.
  Brain d("default", testing::Paths({"a", "b", "c"}), 3);
  // A pick every 5 s through the first 600 s; none of them is a floor probe, and the leader stays
  // a.
  for (int64_t t = kT0; t < kT0 + 600000; t += 5000) {
    EXPECT_NE(d.Pick(t, "x", DstClass::Web).Why, "explore_floor");
  }
  EXPECT_EQ(d.Leader(), "a");
}

// A prior of {4, 0} on b for this network, applied by Seed, is enough to make b the first leader
// over a and c.
TEST(BrainPick, PriorsDecideTheFirstLeader) {
  Brain b("default", testing::Paths({"a", "b", "c"}), 3);
  Priors pr;
  pr["default"]["b"] = {4, 0};
  b.SetPriors(pr);
  b.Seed(kT0);
  b.Pick(kT0, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "b");
}

// At 600 s each non-leader is probed once, b first. c shares b's address 2, so it has to wait 3 s
// after b's probe. At 604 s both have been probed and the pick returns to the leader.
TEST(BrainPick, FloorExploresOncePerServerAddress) {
  std::vector<PathInfo> paths = {testing::Path("a", "", "1"), testing::Path("b", "", "2"),
                                 testing::Path("c", "", "2")};
  Config cfg;
  cfg.ExploreShare = 0;  // keep Thompson sampling out of the way
  Brain b("default", paths, 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  Choice c = b.Pick(kT0 + 600000, "x", DstClass::Web);
  EXPECT_EQ(c.Path, "b");
  EXPECT_EQ(c.Why, "explore_floor");
  EXPECT_TRUE(c.Explore);
  // c shares b's address: not within 3 s.
  EXPECT_EQ(b.Pick(kT0 + 601000, "x", DstClass::Web).Why, "leader");
  Choice d = b.Pick(kT0 + 603000, "x", DstClass::Web);
  EXPECT_EQ(d.Path, "c");
  EXPECT_EQ(d.Why, "explore_floor");
  EXPECT_EQ(b.Pick(kT0 + 604000, "x", DstClass::Web).Why, "leader");
}

// b belongs to another network than the brain's cell:x. It is not probed at 600 s but is at 3600
// s, six times the usual floor.
TEST(BrainPick, OffNetPathsHaveASixFoldFloor) {
  std::vector<PathInfo> paths = testing::Paths({"a", "b"});
  paths[1].Net = "wifi";
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("cell:x", paths, 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  EXPECT_EQ(b.Pick(kT0 + 600000, "x", DstClass::Web).Why, "leader");
  EXPECT_EQ(b.Pick(kT0 + 3600000, "x", DstClass::Web).Why, "explore_floor");
}

// After five receipts a counts as measured. While it has led for less than 120 s, b's better
// belief does not replace it; the pick at 121 s does.
TEST(BrainPick, YoungMeasuredLeaderKeepsTheLeadAgainstBelief) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  for (int i = 0; i < 5; i++) b.Observe(testing::Delivered("a", kT0 + 1000 + i));
  for (int i = 0; i < 30; i++) b.Observe(testing::Delivered("b", kT0 + 2000 + i));
  // b's mean is far higher, but a is measured and younger than 120 s.
  ASSERT_GE(b.State("b")->Mean(), b.State("a")->Mean() + 0.15);
  EXPECT_EQ(b.Pick(kT0 + 60000, "x", DstClass::Web).Path, "a");
  EXPECT_EQ(b.Leader(), "a");
  // Past 120 s the posterior wins.
  b.Pick(kT0 + 121000, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "b");
  auto sw = b.J().WithAct("lead_switch");
  ASSERT_EQ(sw.size(), 1u);
  // b: 30 deliveries, a: 5.
  EXPECT_EQ(sw[0].Why, "posterior 0.94 vs 0.73 of a");
}

// Observe alone changes the leader here, with no Pick: a single 200000 B/s receipt on b beats a's
// 60000 B/s by more than three times. In the log, 60000 B/s is 58.6 KiB/s, shown as 59.
TEST(BrainPick, ThreeTimesFasterTakesAYoungLeadAsLeadSlow) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  for (int i = 0; i < 6; i++) b.Observe(big("a", kT0 + 1000 + i, 60000));  // slow: 60 KB/s
  EXPECT_EQ(b.Leader(), "a");
  b.Observe(big("b", kT0 + 2000, 200000));  // 3.3 times faster
  EXPECT_EQ(b.Leader(), "b");
  auto e = b.J().WithAct("lead_slow");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Why, "goodput 195 KB/s vs 59 KB/s on a");
  EXPECT_TRUE(b.Demoted("a", kT0 + 2000));
}

// MinLeadMs 0 removes the young-leader guard. Even so, b at 1 MB/s is refused against a at 3 MB/s,
// although b's mean is higher by at least 0.15.
TEST(BrainPick, MuchSlowerCandidateRefusedDespiteBelief) {
  Config cfg;
  cfg.ExploreShare = 0;
  cfg.MinLeadMs = 0;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.Observe(big("a", kT0 + 10, 3e6));
  for (int i = 0; i < 10; i++) b.Observe(big("b", kT0 + 100 + i, 1e6));
  ASSERT_GE(b.State("b")->Mean(), b.State("a")->Mean() + 0.15);
  b.Pick(kT0 + 1000, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "a");
}

// The breaker is off, so only the stall count acts. Two stalls on a make the next pick move to b,
// reset a's stall run to zero and set DoubtAt to that pick's time.
TEST(BrainPick, ConsecutiveStallsUnseatTheLeader) {
  Config cfg;
  cfg.ExploreShare = 0;
  cfg.Breaker.Enabled = false;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.NoteStall("a", kT0 + 10, kT0 + 5000);
  b.NoteStall("a", kT0 + 10, kT0 + 6000);
  b.Pick(kT0 + 7000, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "b");
  auto e = b.J().WithAct("lead_stall");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Why, "2 consecutive stalls on a");
  EXPECT_EQ(b.State("a")->stallRun, 0);
  EXPECT_EQ(b.DoubtAt(), kT0 + 7000);
}

// Both paths deliver, but a answers in 900 ms and b in 200 ms. At 130 s a is past the 120 s young
// window, so b takes the lead, logged as lead_lag.
TEST(BrainPick, QuickerPathTakesAnOldLaggyLead) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  for (int i = 0; i < 6; i++) b.Observe(testing::Delivered("a", kT0 + 1000 + i, 50000, 900));
  for (int i = 0; i < 3; i++) b.Observe(testing::Delivered("b", kT0 + 2000 + i, 50000, 200));
  EXPECT_EQ(b.Leader(), "a");  // measured and young
  b.Pick(kT0 + 130000, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "b");
  auto e = b.J().WithAct("lead_lag");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Why, "answers in 200 ms vs 900 ms on a");
}

// With a measured at 50000 B/s, some of the 20 picks go to other paths as speed probes. The bounds
// 4 to 8 leave room around a 30 % share, and every other pick stays on the leader.
TEST(BrainPick, SpeedProbesMeasureOthersWhenTheLeaderIsSlow) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", testing::Paths({"a", "b", "c"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  for (int i = 0; i < 3; i++) b.Observe(big("a", kT0 + 1000 + i, 50000));
  std::map<std::string, int> why;
  for (int i = 0; i < 20; i++) why[b.Pick(kT0 + 2000 + i * 100, "x", DstClass::Web).Why]++;
  // About 30 % of picks probe; the rest stay on the leader.
  EXPECT_GE(why["speed_probe"], 4);
  EXPECT_LE(why["speed_probe"], 8);
  EXPECT_EQ(why["speed_probe"] + why["leader"], 20);
}

// Default settings, with resets on d and e. Leader a has no receipt at all, so storm probes
// replace Thompson ones entirely. The last choice carries an Extra path distinct from both its
// Path and its Escape.
TEST(BrainPick, StormRaisesExplorationAndFansOut) {
  Config cfg;
  Brain b("default", testing::Paths({"a", "b", "c", "d", "e"}), 11, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.Observe(testing::ResetAfter("d", kT0 + 10, 100));
  b.Observe(testing::ResetAfter("e", kT0 + 20, 100));
  // The leader has not answered in the last 10 s: up to 60 % storm probes.
  std::map<std::string, int> why;
  Choice last;
  for (int i = 0; i < 100; i++) {
    last = b.Pick(kT0 + 30 + i * 100, "x", DstClass::Web);
    why[last.Why]++;
  }
  EXPECT_GE(why["storm_probe"], 40);
  EXPECT_LE(why["storm_probe"], 62);
  EXPECT_EQ(why["thompson"], 0);
  EXPECT_FALSE(last.Extra.empty());
  EXPECT_NE(last.Extra, last.Escape);
  EXPECT_NE(last.Extra, last.Path);
}

// Default settings over 600 picks: the explored count must fall between 31 and 66, about 5 % to 11
// %.
TEST(BrainPick, ThompsonShareStaysNearExploreShare) {
  Brain b("default", testing::Paths({"a", "b", "c"}), 17);
  b.Pick(kT0, "x", DstClass::Web);
  int explored = 0;
  for (int i = 0; i < 600; i++) explored += b.Pick(kT0 + 1000 + i * 100, "x", DstClass::Web).Explore ? 1 : 0;
  EXPECT_GT(explored, 30);
  EXPECT_LE(explored, 66);
}

// Pinned forces the given path and marks it as a sweep. After ten receipts with a 2000 ms first
// byte, the stagger is 2300 and the deadline 5000. With the cap set to 0 the deadline becomes 6300
// instead.
TEST(BrainPinned, StaggerAndDeadline) {
  Brain b("default", testing::Paths({"a"}), 1);
  for (int i = 0; i < 10; i++) {
    Receipt r = testing::Delivered("a", kT0 + i);
    r.FirstByteMs = 2000;
    b.Observe(r);
  }
  Choice c = b.Pinned("a");
  EXPECT_EQ(c.StaggerMs, 2300);
  EXPECT_EQ(c.DeadlineMs, 5000);
  EXPECT_TRUE(c.Explore);
  EXPECT_EQ(c.Why, "sweep");
  Config cfg;
  cfg.FirstByteDeadlineCapMs = 0;
  Brain u("default", testing::Paths({"a"}), 1, cfg);
  for (int i = 0; i < 10; i++) {
    Receipt r = testing::Delivered("a", kT0 + i);
    r.FirstByteMs = 2000;
    u.Observe(r);
  }
  EXPECT_EQ(u.Pinned("a").DeadlineMs, 6300);
}

// With Spread 3, the picks cycle through b, c and then leader a, all in group eu. d, in group us,
// is never used even though it is measured as well as the others.
TEST(BrainSpread, RotatesOverMates) {
  std::vector<PathInfo> paths = testing::Paths({"a", "b", "c", "d"});
  for (auto& p : paths) p.Group = "eu";
  paths[3].Group = "us";
  Config cfg;
  cfg.ExploreShare = 0;
  cfg.Spread = 3;
  Brain b("default", paths, 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  for (const char* p : {"a", "b", "c", "d"}) {
    for (int i = 0; i < 6; i++) b.Observe(testing::Delivered(p, kT0 + 100 + i));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 6; i++) {
    Choice c = b.Pick(kT0 + 1000 + i, "x", DstClass::Web);
    got.push_back(c.Path + "/" + c.Why);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b/spread", "c/spread", "a/leader", "b/spread", "c/spread", "a/leader"}));
}

// b has no receipts yet, so the spread takes it as a trial. While the trial stays unanswered it is
// not repeated at 5 s. At 11001 ms the leader's last answer, at 100 ms, is too old for spreading.
TEST(BrainSpread, RecruitsATrialWhenMatesAreMissing) {
  std::vector<PathInfo> paths = testing::Paths({"a", "b"});
  for (auto& p : paths) p.Group = "eu";
  Config cfg;
  cfg.ExploreShare = 0;
  cfg.Spread = 2;
  Brain b("default", paths, 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.Observe(testing::Delivered("a", kT0 + 100));
  Choice c = b.Pick(kT0 + 1000, "x", DstClass::Web);
  EXPECT_EQ(c.Path, "b");
  EXPECT_EQ(c.Why, "spread_trial");
  // The trial is unanswered: not again within 10 s.
  EXPECT_EQ(b.Pick(kT0 + 5000, "x", DstClass::Web).Why, "leader");
  EXPECT_EQ(b.Pick(kT0 + 11001, "x", DstClass::Web).Why, "leader");  // the leader's answer is too old now
}

// a and b share SNI, address and rail, c shares none of them, and d is marked NotHTTP. With only d
// left outside the exclusions, Escape returns an empty string.
TEST(BrainEscape, PrefersBeliefThenDiversity) {
  std::vector<PathInfo> paths = {testing::Path("a", "s1", "1", "ws"), testing::Path("b", "s1", "1", "ws"),
                                 testing::Path("c", "s2", "2", "grpc"), testing::Path("d", "s3", "3", "grpc")};
  paths[3].NotHTTP = true;
  Brain b("default", paths, 3);
  EXPECT_EQ(b.Escape(kT0, {"a"}), "c");  // unlike a in every way, d does not look like web traffic
  EXPECT_EQ(b.Escape(kT0, {"a", "c"}), "b");
  EXPECT_EQ(b.Escape(kT0, {"a", "b", "c"}), "");
}

// The leader comes first, then web-like paths by belief (d with a delivery, then b), and tripped c
// comes last. A sleeping path is left out, and its sleep reason is journaled.
TEST(BrainUDPOrder, LeaderThenWebLikeByBeliefThenTheRest) {
  std::vector<PathInfo> paths = testing::Paths({"a", "b", "c", "d"});
  paths[1].NotHTTP = true;
  Brain b("default", paths, 3);
  b.Pick(kT0, "x", DstClass::Web);
  b.Observe(testing::Delivered("d", kT0 + 10));
  b.Observe(testing::ResetAfter("c", kT0 + 20, 100));  // c is tripped now
  EXPECT_EQ(b.UDPOrder(kT0 + 30), (std::vector<std::string>{"a", "d", "b", "c"}));
  b.Sleep("d", kT0 + 40);
  EXPECT_EQ(b.UDPOrder(kT0 + 50), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(b.J().WithAct("sleep").back().Why, "its transport is down");
}

// A reset trips a, so b, which has answered, becomes the leader. Once b trips too, a is chosen
// again because its trip started earlier and ends first. With both asleep, Pick returns no path.
TEST(BrainAvailable, TrippedLeaderIsReplacedAndAllTrippedFallsBack) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.Observe(testing::Delivered("b", kT0 + 5));
  b.Observe(testing::ResetAfter("a", kT0 + 10, 100));
  Choice c = b.Pick(kT0 + 20, "x", DstClass::Web);
  EXPECT_EQ(c.Path, "b");
  EXPECT_EQ(b.J().WithAct("lead_init").back().Why, "answers now");
  b.Observe(testing::ResetAfter("b", kT0 + 30, 100));
  // Every path tripped: the one whose trip ends first.
  b.Pick(kT0 + 40, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "a");
  EXPECT_EQ(b.J().WithAct("lead_init").back().Why, "every path tripped: the earliest trip");
  // Nothing awake: no path at all.
  b.Sleep("a", kT0 + 50);
  b.Sleep("b", kT0 + 50);
  Choice none = b.Pick(kT0 + 60, "x", DstClass::Web);
  EXPECT_EQ(none.Path, "");
  EXPECT_EQ(none.Why, "asleep");
}

// 300000 B over 6000 ms is 50000 B/s on a. A 100000 B note is below 256 KiB and leaves goodN at 0,
// but 300000 B in 1000 ms makes b six times faster. Afterwards b drops to 5000 B/s while a reports
// 3 MB/s, yet a was demoted, so b keeps the lead.
TEST(BrainGoodput, NotedDuringTheFlowReviewsTheLeader) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", testing::Paths({"a", "b"}), 3, cfg);
  b.Pick(kT0, "x", DstClass::Web);
  b.NoteGoodput("a", 300000, 6000, kT0, kT0 + 6000);
  b.NoteGoodput("a", 300000, 6000, kT0, kT0 + 7000);
  b.NoteGoodput("b", 100000, 100, kT0, kT0 + 7000);  // below 256 KiB: ignored
  EXPECT_EQ(b.State("b")->goodN, 0);
  b.NoteGoodput("b", 300000, 1000, kT0, kT0 + 8000);
  EXPECT_EQ(b.Leader(), "b");
  EXPECT_EQ(b.J().WithAct("lead_slow").size(), 1u);
  // A demoted leader cannot come straight back.
  b.NoteGoodput("b", 300000, 60000, kT0, kT0 + 9000);
  b.NoteGoodput("b", 300000, 60000, kT0, kT0 + 9000);
  b.NoteGoodput("b", 300000, 60000, kT0, kT0 + 9000);
  b.NoteGoodput("a", 3000000, 1000, kT0 + 8500, kT0 + 10000);
  EXPECT_EQ(b.Leader(), "b");
}

}  // namespace
}  // namespace sb::brain
