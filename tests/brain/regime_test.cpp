// Scenarios on the simulator for the slower regimes: an allow-list regime
// that silences every plain server, a zone on a cellular network, moving
// between networks, and sweeps that find a better leader.
#include <gtest/gtest.h>

#include <cstdio>

#include "brain/brain.h"
#include "sim/sim.h"

namespace sb::brain {
namespace {

using sim::Behaviour;
using sim::kStart;
using sim::Sim;

constexpr int64_t kWarm = 300000;

Behaviour with(Behaviour b, Behaviour::Fault f) {
  b.fault = f;
  return b;
}

int64_t firstAct(const Brain& b, std::string_view act, int64_t from = 0) {
  for (const Entry& e : b.J().Entries()) {
    if (e.Act == act && e.AtMs >= from) return e.AtMs;
  }
  return 0;
}

// Four plain paths and two allow-listed ones. From `from` to `to` no path
// gets through while the allow-listed probe sites still answer. (While an
// allow-listed path works, flows race it late and the network never looks
// down: the restricted context is for the total silence.)
std::vector<sim::ModelPath> allowListRegime(int64_t from, int64_t to) {
  auto paths = sim::HealthyPaths(6);
  for (int i : {4, 5}) paths[size_t(i)].info.White = true;
  for (int i = 0; i < 6; i++) {
    auto& m = paths[size_t(i)];
    m.changes.push_back({from, with(m.base, Behaviour::kDrop)});
    m.changes.push_back({to, m.base});
  }
  return paths;
}

void dumpAround(Sim& s, int64_t t) {
  for (const Entry& e : s.brain().J().Entries()) {
    if (e.AtMs >= t - 5000 && e.AtMs < t + 60000) {
      std::printf("%lld %s %s %s\n", static_cast<long long>(e.AtMs - t), e.Act.c_str(), e.Path.c_str(), e.Why.c_str());
    }
  }
}

TEST(BrainRegime, AllowListRegimeComesAndGoes) {
  const int64_t from = kStart + kWarm, to = from + 600000;
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    sim::Workload w;
    w.seed = seed;
    w.jitter = seed != 1;
    Sim s(allowListRegime(from, to), w, DefaultConfig(), seed, "cell:mts");
    s.SetChecks(sim::Checks{true, false, false});
    s.RunUntil(from);
    const std::string leader = s.brain().Leader();
    ASSERT_FALSE(leader.empty());
    ASSERT_FALSE(s.brain().State(leader)->Receipts == 0);
    const PathState before = *s.brain().State(leader);

    s.RunUntil(to);
    const int64_t on = firstAct(s.brain(), "restricted_on", from);
    if (on == 0) dumpAround(s, from);
    ASSERT_NE(on, 0);
    EXPECT_EQ(s.brain().Ctx(), "cell:mts:wl");
    // In the restricted context the allow-listed paths lead, tripped or not:
    // most flows go to them first.
    int white = 0, flows = 0;
    for (const sim::FlowRecord& f : s.Flows()) {
      if (f.at < on || f.at >= to) continue;
      flows++;
      white += f.choice.Path == "p5" || f.choice.Path == "p6";
    }
    EXPECT_GT(white, flows / 2) << white << " of " << flows;

    // After the regime the allow-listed leader answers before any race
    // partner starts, so the silent plain paths are tried only when the
    // brain explores; floors make sure that happens within FloorMs.
    while (s.brain().Restricted() && s.Now() < to + DefaultConfig().FloorMs + 120000) s.RunFor(1000);
    const int64_t off = firstAct(s.brain(), "restricted_off", to);
    if (off == 0) dumpAround(s, to);
    ASSERT_NE(off, 0);
    EXPECT_EQ(s.brain().Ctx(), "cell:mts");
    // The plain network's learning is where it was left: the silence was
    // learned in the restricted context, not here.
    const PathState* after = s.brain().State(leader);
    EXPECT_GE(after->Receipts, before.Receipts);
    EXPECT_LE(after->Receipts, before.Receipts + 10);
    EXPECT_LT(after->evFbB, before.evFbB + 3);
    s.RunFor(120000);
    EXPECT_FALSE(s.brain().Leader().empty());
    EXPECT_GE(s.Served(off + 30000, s.Now() - 10000), s.Arrived(off + 30000, s.Now() - 10000) * 9 / 10);

    const int enterFlows = s.Arrived(from, on), leaveFlows = s.Arrived(to, off);
    std::printf("allow-list regime (seed %llu): entered after %d flows (%lld ms), left after %d flows (%lld ms)\n",
                static_cast<unsigned long long>(seed), enterFlows, static_cast<long long>(on - from), leaveFlows,
                static_cast<long long>(off - to));
    RecordProperty("flows_to_enter_" + std::to_string(seed), enterFlows);
    RecordProperty("flows_to_leave_" + std::to_string(seed), leaveFlows);
  }
}

}  // namespace
}  // namespace sb::brain
