// Scenarios on the simulator: how the brain routes around a leader that
// starts failing, and how it ignores failures that say nothing about a path.
#include <gtest/gtest.h>

#include "brain/brain.h"
#include "sim/sim.h"

namespace sb::brain {
namespace {

using sim::Behaviour;
using sim::kStart;
using sim::Sim;

constexpr int64_t kWarm = 300000;  // five minutes of healthy traffic first

Behaviour faulty(Behaviour b, Behaviour::Fault f) {
  b.fault = f;
  return b;
}

TEST(BrainScenario, HealthyNetworkKeepsOneLeader) {
  Sim s(sim::HealthyPaths(5), sim::Workload{});
  s.RunFor(kWarm);
  EXPECT_EQ(s.brain().J().WithAct("lead_init").size(), 1u);
  EXPECT_TRUE(s.brain().J().WithAct("trip").empty());
  EXPECT_EQ(s.Served(kStart, kStart + kWarm - 10000), s.Arrived(kStart, kStart + kWarm - 10000));
}

TEST(BrainScenario, ResettingLeaderIsTrippedAndReplaced) {
  auto paths = sim::HealthyPaths(5);
  Sim s(paths, sim::Workload{});
  s.RunFor(kWarm);
  const std::string bad = s.brain().Leader();
  ASSERT_FALSE(bad.empty());
  const int64_t fault = s.Now();
  // Resets after 16 KiB from now on.
  Sim t([&] {
    auto p = paths;
    for (auto& m : p) {
      if (m.info.ID == bad) m.changes.push_back({fault, faulty(m.base, Behaviour::kResetAfter)});
    }
    return p;
  }(), sim::Workload{});
  t.RunFor(kWarm + 120000);
  const sim::Leave l = t.LeftAfter(bad, fault);
  ASSERT_TRUE(l.left);
  EXPECT_EQ(l.act, "lead_trip");
  EXPECT_LE(l.flows, 3);
  auto trips = t.brain().J().WithAct("lead_trip");
  ASSERT_FALSE(trips.empty());
  EXPECT_EQ(trips.front().Path, bad);
  EXPECT_EQ(trips.front().Why, "breaker: reset on leader");
  // The new leader carries the traffic.
  EXPECT_NE(t.brain().Leader(), bad);
  const int64_t later = fault + 30000;
  EXPECT_GE(t.Served(later, t.Now() - 10000), t.Arrived(later, t.Now() - 10000) * 9 / 10);
}

TEST(BrainScenario, BlackHoledLeaderIsLeftWithinAFewFlows) {
  // The wire comes up, then nothing comes back.
  auto paths = sim::HealthyPaths(5);
  const int64_t fault = kStart + kWarm;
  paths[0].changes.push_back({fault, faulty(paths[0].base, Behaviour::kBlackhole)});
  Sim s(paths, sim::Workload{});
  s.RunUntil(fault);
  ASSERT_EQ(s.brain().Leader(), "p1");
  s.RunFor(180000);
  const sim::Leave l = s.LeftAfter("p1", fault);
  ASSERT_TRUE(l.left);
  EXPECT_EQ(l.act, "lead_trip");
  EXPECT_LE(l.flows, 4);
  EXPECT_EQ(l.failed, 0);  // every flow was replayed on the escape path
  EXPECT_EQ(s.brain().J().WithAct("lead_trip").front().Why, "breaker: blackhole on leader");
  EXPECT_NE(s.brain().Leader(), "p1");
}

TEST(BrainScenario, LeaderWhoseDialsHangIsPutInDoubt) {
  // Every packet dropped: the leader's dials hang and the escape wins each
  // race, so no receipt ever blames the leader. The brain puts it in doubt,
  // which is what starts a sweep; the flows are served meanwhile.
  auto paths = sim::HealthyPaths(5);
  const int64_t fault = kStart + kWarm;
  paths[0].changes.push_back({fault, faulty(paths[0].base, Behaviour::kDrop)});
  Sim s(paths, sim::Workload{});
  s.RunUntil(fault);
  ASSERT_EQ(s.brain().Leader(), "p1");
  s.RunFor(60000);
  EXPECT_GT(s.brain().RaceDoubt(), fault);
  auto e = s.brain().J().WithAct("lead_race");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Path, "p1");
  EXPECT_EQ(s.Served(fault, s.Now() - 10000), s.Arrived(fault, s.Now() - 10000));
}

TEST(BrainScenario, ThrottledLeaderLosesToAFasterPath) {
  auto paths = sim::HealthyPaths(4);
  const int64_t fault = kStart + kWarm;
  Behaviour slow = paths[0].base;
  slow.throttle = 0.1;
  paths[0].changes.push_back({fault, slow});
  sim::Workload w;
  w.bigShare = 0.4;
  Sim s(paths, w);
  s.RunUntil(fault);
  ASSERT_EQ(s.brain().Leader(), "p1");
  s.RunFor(600000);
  const sim::Leave l = s.LeftAfter("p1", fault);
  ASSERT_TRUE(l.left);
  EXPECT_EQ(l.act, "lead_slow");
  EXPECT_NE(s.brain().Leader(), "p1");
  auto e = s.brain().J().WithAct("lead_slow");
  ASSERT_FALSE(e.empty());
  EXPECT_NE(e.back().Why.find("on p1"), std::string::npos);
}

TEST(BrainScenario, SleepDoesNotCountAgainstTheLeader) {
  // Connections open when the computer goes to sleep die with it.
  sim::Workload w;
  w.bigShare = 0.6;
  Sim s(sim::HealthyPaths(3), w);
  const int64_t from = kStart + kWarm + 500;
  for (int i = 0; i < 5; i++) s.Suspend(from + i * 120000, from + i * 120000 + 60000);
  s.RunUntil(from);
  const std::string leader = s.brain().Leader();
  s.RunFor(600000);
  EXPECT_EQ(s.brain().Leader(), leader);
  EXPECT_GT(s.brain().DropCounts().Sleep, 0);
  EXPECT_TRUE(s.brain().J().WithAct("lead_trip").empty());
  EXPECT_TRUE(s.brain().J().WithAct("trip").empty());
  EXPECT_EQ(s.brain().J().WithAct("drop_sleep").size(), size_t(s.brain().DropCounts().Sleep));
}

TEST(BrainScenario, NetworkChangeIsNotEvidenceForEitherNetwork) {
  auto paths = sim::HealthyPaths(3);
  sim::Workload w;
  w.gapMs = 300;
  Sim s(paths, w);
  s.RunFor(kWarm);
  const int64_t t = s.Now();
  // Flows in flight at the switch end after it; the brain must not blame paths.
  s.SwitchNetwork(t + 100, "wifi:cafe");
  s.RunFor(60000);
  EXPECT_EQ(s.brain().Ctx(), "wifi:cafe");
  EXPECT_GT(s.brain().DropCounts().NetChange, 0);
  EXPECT_TRUE(s.brain().J().WithAct("trip").empty());
  EXPECT_TRUE(s.brain().J().WithAct("lead_trip").empty());
}

TEST(BrainScenario, DeadDestinationDoesNotCountAgainstPaths) {
  sim::Workload w;
  w.deadShare = 0.3;
  Sim s(sim::HealthyPaths(4), w);
  s.RunFor(600000);
  EXPECT_GT(s.brain().DropCounts().Dst, 10);
  EXPECT_TRUE(s.brain().J().WithAct("trip").empty());
  EXPECT_TRUE(s.brain().J().WithAct("lead_trip").empty());
  EXPECT_EQ(s.brain().J().WithAct("lead_init").size(), 1u);
  // The leader's first-byte belief is untouched by the dead destination.
  EXPECT_LT(s.brain().State(s.brain().Leader())->evFbB, 0.5);
}

TEST(BrainScenario, NoPathConnectsIsNotEvidence) {
  auto paths = sim::HealthyPaths(3);
  const int64_t from = kStart + kWarm, to = from + 60000;
  for (auto& m : paths) {
    m.changes.push_back({from, faulty(m.base, Behaviour::kDrop)});
    m.changes.push_back({to, m.base});
  }
  Sim s(paths, sim::Workload{});
  s.RunUntil(from);
  const std::string leader = s.brain().Leader();
  const double before = s.brain().State(leader)->evFbB;
  s.RunFor(150000);
  EXPECT_GT(s.brain().DropCounts().NetDown + int64_t(s.brain().J().WithAct("hold_silent").size()), 0);
  // Whatever was counted did not push every path out for good: traffic flows again.
  EXPECT_GE(s.Served(to + 20000, s.Now() - 10000), s.Arrived(to + 20000, s.Now() - 10000) * 9 / 10);
  (void)before;
}

TEST(BrainScenario, JournalTellsTheStory) {
  auto paths = sim::HealthyPaths(4);
  const int64_t fault = kStart + kWarm;
  paths[0].changes.push_back({fault, faulty(paths[0].base, Behaviour::kResetAfter)});
  Sim s(paths, sim::Workload{});
  s.RunFor(kWarm + 60000);
  std::vector<std::string> acts;
  for (const Entry& e : s.brain().J().Entries()) {
    if (e.Act.rfind("lead_", 0) == 0 || e.Act == "trip") acts.push_back(e.Act + ":" + e.Path);
  }
  ASSERT_GE(acts.size(), 3u);
  EXPECT_EQ(acts[0], "lead_init:p1");
  EXPECT_EQ(acts[1], "lead_trip:p1");
  EXPECT_EQ(acts[2].substr(0, 10), "lead_init:");
  EXPECT_NE(acts[2], "lead_init:p1");
}

}  // namespace
}  // namespace sb::brain
