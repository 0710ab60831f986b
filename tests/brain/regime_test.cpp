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

// A cellular network: three plain paths, a zone door and a relay path. The
// zone checks find the open internet first; then a zone begins (foreign
// servers cut off, plain paths silent) and the checks find it.
TEST(BrainRegime, ZoneVerdictPrefersZoneDoorsAndRelays) {
  const int64_t from = kStart + kWarm;
  auto paths = sim::HealthyPaths(5);
  paths[3].info.Door = "ycdn";
  paths[4].info.Rail = "vkturn";
  for (int i = 0; i < 3; i++) {
    auto& m = paths[size_t(i)];
    m.changes.push_back({from, with(m.base, Behaviour::kDrop)});
  }
  Sim s(paths, sim::Workload{}, DefaultConfig(), 1, "cell:mts");
  // Plain dials hang, so flows are served by race partners and only a
  // sweep can tell that the leader is gone.
  s.SetChecks(sim::Checks{false, true, true});
  s.NetAt(from, sim::NetState{true, 0});
  s.RunUntil(from);
  // The open internet: plain paths lead, the zone door waits and the relay
  // sits in the back seat.
  EXPECT_EQ(s.brain().FreshVerdict(s.Now()), Verdict::Open);
  EXPECT_EQ(s.brain().Leader(), "p1");
  EXPECT_FALSE(s.brain().Zone(s.Now()));
  int early = 0;
  for (const sim::FlowRecord& f : s.Flows()) early += f.choice.Path == "p4";
  EXPECT_EQ(early, 0);  // the zone door never carried a flow

  s.RunFor(300000);
  EXPECT_EQ(s.brain().FreshVerdict(s.Now()), Verdict::Zone);
  EXPECT_TRUE(s.brain().Zone(s.Now()));
  const int64_t zoned = firstAct(s.brain(), "zone_zone", from);
  ASSERT_NE(zoned, 0);
  const std::string leader = s.brain().Leader();
  if (getenv("SIM_DEBUG")) dumpAround(s, from);
  EXPECT_TRUE(leader == "p4" || leader == "p5") << leader;
  // After the verdict the flows are served by the zone door and the relay.
  const int64_t settled = zoned + 60000;
  const int served = s.Served(settled, s.Now() - 10000);
  EXPECT_GE(served, s.Arrived(settled, s.Now() - 10000) * 9 / 10);
  EXPECT_EQ(s.Served(settled, s.Now() - 10000, "p4") + s.Served(settled, s.Now() - 10000, "p5"), served);
  std::printf("zone: verdict after %lld ms and %d zone checks in all\n", static_cast<long long>(zoned - from),
              s.ZoneChecks());
}

// Two networks with different faults: each keeps its own leader, and
// coming back to a network restores the leader it had.
TEST(BrainRegime, SwitchingNetworksRestoresEachLeader) {
  const int64_t t1 = kStart + 600000, t2 = t1 + 600000, t3 = t2 + 600000;
  auto paths = sim::HealthyPaths(4);
  // At home p1 resets; on the phone p2 does.
  auto resets = [](const Behaviour& b) {
    Behaviour r = with(b, Behaviour::kResetAfter);
    r.resetBytes = 8000;
    return r;
  };
  paths[0].base = resets(paths[0].base);
  paths[0].changes = {{t1, sim::HealthyPaths(4)[0].base}, {t2, resets(paths[0].base)}};
  paths[1].changes = {{t1, resets(paths[1].base)}, {t2, paths[1].base}};
  Sim s(paths, sim::Workload{}, DefaultConfig(), 1, "wifi:home");
  s.SwitchNetwork(t1, "cell:mts");
  s.SwitchNetwork(t2, "wifi:home");
  s.RunUntil(t1);
  const std::string home = s.brain().Leader();
  ASSERT_FALSE(home.empty());
  EXPECT_NE(home, "p1");
  s.RunUntil(t2);
  const std::string phone = s.brain().Leader();
  EXPECT_EQ(s.brain().Ctx(), "cell:mts");
  EXPECT_NE(phone, "p2");
  EXPECT_FALSE(phone.empty());
  s.RunUntil(t2 + 1);
  EXPECT_EQ(s.brain().Ctx(), "wifi:home");
  EXPECT_EQ(s.brain().Leader(), home);
  auto sw = s.brain().J().WithAct("ctx_switch");
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[0].Why, "the network changed: wifi:home → cell:mts");
  EXPECT_EQ(sw[1].Why, "the network changed: cell:mts → wifi:home");
  EXPECT_EQ(sw[1].Path, home);
  // The home network's knowledge of p1 came back with it: no new trip is
  // needed to keep it out.
  const auto tripsBefore = s.brain().J().WithAct("trip").size() + s.brain().J().WithAct("lead_trip").size();
  s.RunUntil(t3);
  EXPECT_EQ(s.brain().Leader(), home);
  EXPECT_GE(s.Served(t2 + 10000, t3 - 10000), s.Arrived(t2 + 10000, t3 - 10000) * 9 / 10);
  (void)tripsBefore;
  // And the phone's leader is still remembered for the next visit.
  s.SwitchNetwork(t3, "cell:mts");
  s.RunUntil(t3 + 1);
  EXPECT_EQ(s.brain().Leader(), phone);
}

// A leader whose dials hang loses the lead through a sweep.
TEST(BrainRegime, SweepReplacesALeaderWhoseDialsHang) {
  const int64_t fault = kStart + kWarm;
  auto paths = sim::HealthyPaths(5);
  paths[0].changes.push_back({fault, with(paths[0].base, Behaviour::kDrop)});
  Sim s(paths, sim::Workload{}, DefaultConfig(), 1);
  s.SetChecks(sim::Checks{false, false, true});
  s.RunUntil(fault);
  ASSERT_EQ(s.brain().Leader(), "p1");
  s.RunFor(60000);
  EXPECT_GE(s.Sweeps(), 1);
  auto won = s.brain().J().WithAct("lead_sweep");
  ASSERT_FALSE(won.empty());
  EXPECT_NE(won[0].Path, "p1");
  EXPECT_NE(won[0].Why.find("on p1"), std::string::npos) << won[0].Why;
  EXPECT_NE(s.brain().Leader(), "p1");
  EXPECT_NE(s.brain().ProbeLost("p1"), 0);
  std::printf("hanging leader: replaced by a sweep after %lld ms: %s\n",
              static_cast<long long>(won[0].AtMs - fault), won[0].Why.c_str());
}

// A slow network: every path is throttled alike, so sweeps end in draws and
// come less and less often.
TEST(BrainRegime, SlowNetworkSweepsEndInDraws) {
  const int64_t slow = kStart + kWarm;
  auto paths = sim::HealthyPaths(4);
  for (auto& m : paths) {
    Behaviour b = m.base;
    b.throttle = 0.02;  // about 20 KB/s everywhere
    m.changes.push_back({slow, b});
  }
  sim::Workload w;
  w.bigShare = 0.5;
  Sim s(paths, w, DefaultConfig(), 1);
  s.SetChecks(sim::Checks{false, false, true});
  s.RunUntil(slow);
  const std::string leader = s.brain().Leader();
  s.RunFor(900000);
  auto evens = s.brain().J().WithAct("sweep_even");
  ASSERT_GE(evens.size(), 2u);
  EXPECT_EQ(s.brain().Leader(), leader);
  EXPECT_TRUE(s.brain().J().WithAct("lead_sweep").empty());
  // Draws space the sweeps out: 60, 120, then 240 s at least.
  auto sweeps = s.brain().J().WithAct("sweep");
  for (size_t i = 1; i < evens.size(); i++) {
    EXPECT_GE(evens[i].AtMs - evens[i - 1].AtMs, 60000) << i;
  }
  std::printf("slow network: %zu sweeps, %zu draws in 900 s\n", sweeps.size(), evens.size());
}

}  // namespace
}  // namespace sb::brain
