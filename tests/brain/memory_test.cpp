// The memory model: condensing path states, pruning, and seeding a fresh
// brain from what an earlier one learned.
#include <gtest/gtest.h>

#include "brain/brain.h"
#include "fixtures.h"
#include "sim/sim.h"

namespace sb::brain {
namespace {

using testing::kT0;
constexpr int64_t kDay = 86400000;

PathMemory entry(int64_t at) { return PathMemory{4, 1, 3, 1, false, 0, at}; }

TEST(BrainMemory, PruneDropsOldEntriesAndEmptyNetworks) {
  Memory m;
  m.Ctx["wifi:home"]["a"] = entry(kT0 - 8 * kDay);
  m.Ctx["wifi:home"]["b"] = entry(kT0 - 6 * kDay);
  m.Ctx["cell:x"]["a"] = entry(kT0 - 8 * kDay);
  m.Ctx["edge"]["a"] = entry(kT0 - 7 * kDay);  // exactly 7 days: kept
  m.Prune(kT0);
  ASSERT_EQ(m.Ctx.size(), 2u);
  EXPECT_EQ(m.Ctx["wifi:home"].size(), 1u);
  EXPECT_EQ(m.Ctx["wifi:home"].count("b"), 1u);
  EXPECT_EQ(m.Ctx.count("cell:x"), 0u);
  EXPECT_EQ(m.Ctx.count("edge"), 1u);
}

TEST(BrainMemory, PruneKeepsTheSixteenNewestNetworks) {
  Memory m;
  // Network i's newest entry is i hours old; its older entry does not count.
  for (int i = 0; i < 17; i++) {
    auto& net = m.Ctx["net" + std::to_string(i)];
    net["a"] = entry(kT0 - int64_t(i) * 3600000);
    net["b"] = entry(kT0 - 5 * kDay);
  }
  m.Prune(kT0);
  ASSERT_EQ(m.Ctx.size(), 16u);
  EXPECT_EQ(m.Ctx.count("net16"), 0u);
  EXPECT_EQ(m.Ctx.count("net15"), 1u);
  EXPECT_EQ(m.Ctx.count("net0"), 1u);
}

TEST(BrainMemory, RememberWithoutMemoryGivesNothing) {
  Brain b("default", testing::Paths({"a"}), 1);
  b.Observe(testing::Delivered("a", kT0));
  EXPECT_EQ(b.Remember(kT0), nullptr);
}

TEST(BrainMemory, RememberCondensesEveryNetwork) {
  Brain b("wifi:home", testing::Paths({"a", "b", "c"}), 1);
  Memory m;
  m.Ctx["wifi:home"]["c"] = PathMemory{9, 1, 9, 1, true, 5000, kT0 - kDay};  // no new evidence: stays
  m.Ctx["wifi:home"]["gone"] = entry(kT0 - 9 * kDay);                         // too old: pruned
  b.SetMemory(m);
  b.Seed(kT0);
  ASSERT_NE(b.Mem(), nullptr);

  for (int i = 0; i < 4; i++) b.Observe(testing::Delivered("a", kT0 + 1000 + i));
  b.Observe(testing::ResetAfter("b", kT0 + 2000, 100));
  b.SwitchNetwork("cell:x", kT0 + 3000);
  b.Observe(testing::Delivered("b", kT0 + 5000));

  const Memory* out = b.Remember(kT0 + 6000);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->V, 1);
  ASSERT_EQ(out->Ctx.size(), 2u);
  const auto& home = out->Ctx.at("wifi:home");
  ASSERT_EQ(home.size(), 3u);  // a, b with evidence; c kept as it was
  EXPECT_NEAR(home.at("a").A, 4, 1e-4);  // four receipts, a few ms of decay
  EXPECT_DOUBLE_EQ(home.at("a").B, 0);
  EXPECT_NEAR(home.at("a").FA, 4, 1e-4);
  EXPECT_EQ(home.at("a").AtMs, kT0 + 1003);
  EXPECT_DOUBLE_EQ(home.at("b").B, 1);
  EXPECT_DOUBLE_EQ(home.at("b").FA, 1);  // the reset came after a first byte
  EXPECT_EQ(home.at("c"), (PathMemory{9, 1, 9, 1, true, 5000, kT0 - kDay}));
  const auto& cell = out->Ctx.at("cell:x");
  ASSERT_EQ(cell.size(), 1u);
  EXPECT_DOUBLE_EQ(cell.at("b").A, 1);
  // The memory is updated in place: the brain's own copy is the same.
  EXPECT_EQ(b.Mem(), out);
}

TEST(BrainMemory, RememberAddsPriorsToEvidence) {
  Memory m;
  m.Ctx["default"]["a"] = PathMemory{10, 2, 6, 0, true, 300000, kT0 - 1000};
  Brain b("default", testing::Paths({"a"}), 1);
  b.SetMemory(m);
  b.Seed(kT0);
  // Seeded with the halved, capped belief (10, 2) → (5, 1) → (3.33, 0.67).
  const PathState* s = b.State("a");
  EXPECT_NEAR(s->priorDelivA, 10.0 / 3, 1e-9);
  EXPECT_NEAR(s->priorDelivB, 2.0 / 3, 1e-9);
  EXPECT_TRUE(s->Cut16);
  EXPECT_DOUBLE_EQ(s->GoodputBps, 300000);
  b.Observe(testing::Delivered("a", kT0 + 10));
  const PathMemory& e = b.Remember(kT0 + 20)->Ctx.at("default").at("a");
  EXPECT_NEAR(e.A, 10.0 / 3 + 1, 1e-9);
  EXPECT_NEAR(e.B, 2.0 / 3, 1e-9);
  EXPECT_NEAR(e.FA, 3 + 1, 1e-9);
  EXPECT_EQ(e.AtMs, kT0 + 10);
}

// A run on the simulator is condensed, and a fresh brain seeded from the
// memory starts with the same leader and beliefs that lean the same way.
TEST(BrainMemory, RoundTripThroughAFreshBrain) {
  auto paths = sim::HealthyPaths(5);
  // p1 and p2 reset from the start, so another path leads.
  for (int i : {0, 1}) {
    paths[size_t(i)].base.fault = sim::Behaviour::kResetAfter;
    paths[size_t(i)].base.resetBytes = 20000;
  }
  sim::Sim s(paths, sim::Workload{}, DefaultConfig(), 1, "wifi:home");
  s.brain().SetMemory(Memory{});
  s.brain().Seed(sim::kStart);
  s.RunFor(900000);
  const std::string leader = s.brain().Leader();
  ASSERT_FALSE(leader.empty());
  ASSERT_NE(leader, "p1");
  ASSERT_NE(leader, "p2");
  const int64_t now = s.Now();
  const Memory* m = s.brain().Remember(now);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Ctx.count("wifi:home"), 1u);

  std::vector<PathInfo> infos;
  for (const auto& p : paths) infos.push_back(p.info);
  Config cfg;
  cfg.ExploreShare = 0;  // the first pick must be the leader, not a probe
  Brain fresh("wifi:home", infos, 99, cfg);
  fresh.SetMemory(*m);
  fresh.Seed(now + 60000);
  fresh.Pick(now + 60000, "site.example", DstClass::Web);
  EXPECT_EQ(fresh.Leader(), leader);
  for (const auto& p : paths) {
    const std::string& id = p.info.ID;
    const PathState *was = s.brain().State(id), *now2 = fresh.State(id);
    if (was->LastEvidenceMs == 0) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(was->DelivMean() > 0.5, now2->DelivMean() > 0.5);
    EXPECT_LE(now2->priorDelivA + now2->priorDelivB, 4 + 1e-9);  // a modest lean, not the full history
    EXPECT_EQ(was->Cut16, now2->Cut16);
    EXPECT_DOUBLE_EQ(was->GoodputBps, now2->GoodputBps);
    // Fresh evidence is empty: the memory is prior only.
    EXPECT_EQ(now2->evDelivA + now2->evDelivB, 0);
  }
  EXPECT_LT(fresh.State("p1")->Mean(), fresh.State(leader)->Mean());
}

}  // namespace
}  // namespace sb::brain
