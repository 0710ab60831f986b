// How fast the brain answers (Pick) and takes in receipts (Observe) with
// 10, 50 and 200 paths, and how quickly it routes around a leader that
// fails, measured on the simulator in flows and simulated seconds. Also:
// Pick on a cellular network whose catalogue has zone doors and relays
// (zones judged on every pick), the handshake governor under a burst, and a
// sweep decision.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "brain/brain.h"
#include "core/format.h"
#include "sim/sim.h"

namespace {

using namespace sb::brain;

std::vector<PathInfo> makePaths(int n) {
  std::vector<PathInfo> out;
  for (const sim::ModelPath& m : sim::HealthyPaths(n)) out.push_back(m.info);
  return out;
}

Receipt receipt(const std::string& path, int64_t at, int i) {
  Receipt r;
  r.Path = path;
  r.AtMs = at;
  r.DurMs = 900;
  r.WireReadyMs = 60;
  r.FirstByteMs = 200 + i % 50;
  r.AnswerMs = 190 + i % 50;
  r.Up = 700;
  r.Down = 40000 + (i % 7) * 10000;
  r.Dst = sb::Sprintf("site%d.example", i % 64);
  r.DstClass = DstClass::Web;
  if (i % 13 == 0) {  // now and then a failure
    r.End = End::WireReset;
    r.DownAtFail = r.Down;
  }
  if (i % 5 == 0) {
    r.BusyDown = 400000;
    r.BusyMs = 300 + i % 200;
    r.Down = 400000;
  }
  return r;
}

// A brain that has seen a few minutes of traffic on every path.
Brain warmBrain(int n, int64_t& now) {
  Brain b("default", makePaths(n), 42);
  now = sim::kStart;
  b.Pick(now, "site.example", DstClass::Web);
  for (int i = 0; i < n * 20; i++) {
    now += 50;
    b.Observe(receipt(b.Paths()[size_t(i % n)].ID, now, i));
  }
  return b;
}

void BM_Pick(benchmark::State& state) {
  const int n = int(state.range(0));
  int64_t now = 0;
  Brain b = warmBrain(n, now);
  for (auto _ : state) {
    now += 100;
    Choice c = b.Pick(now, "site.example", DstClass::Web);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Pick)->Arg(10)->Arg(50)->Arg(200);

void BM_Observe(benchmark::State& state) {
  const int n = int(state.range(0));
  int64_t now = 0;
  Brain b = warmBrain(n, now);
  std::vector<Receipt> rs;
  for (int i = 0; i < 4096; i++) rs.push_back(receipt(b.Paths()[size_t((i * 7) % n)].ID, 0, i));
  size_t i = 0;
  for (auto _ : state) {
    Receipt& r = rs[i++ % rs.size()];
    now += 100;
    r.AtMs = now;
    b.Observe(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Observe)->Arg(10)->Arg(50)->Arg(200);

// A whole flow through the simulator: pick, race, receipts.
void BM_SimFlow(benchmark::State& state) {
  sim::Sim s(sim::HealthyPaths(int(state.range(0))), sim::Workload{});
  for (auto _ : state) s.RunFor(1000);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimFlow)->Arg(10)->Arg(50)->Arg(200);

// Routing around a failing leader: five minutes of healthy traffic (about a
// flow a second), then the leader starts failing. Reported over 20 seeds: flows
// sent to the failing leader as primary until it lost the lead, the
// simulated seconds that took, and the flows that failed meanwhile.
enum Fault { kBlack = 0, kReset = 1, kThrottle = 2, kHang = 3 };

void BM_LeaveLeader(benchmark::State& state) {
  const Fault fault = Fault(state.range(0));
  std::vector<double> flows, secs, failed;
  int stayed = 0;
  for (auto _ : state) {
    flows.clear();
    secs.clear();
    failed.clear();
    stayed = 0;
    for (uint64_t seed = 1; seed <= 20; seed++) {
      auto paths = sim::HealthyPaths(5);
      const int64_t at = sim::kStart + 300000;
      sim::Behaviour b = paths[0].base;
      if (fault == kBlack) b.fault = sim::Behaviour::kBlackhole;
      if (fault == kReset) b.fault = sim::Behaviour::kResetAfter;
      if (fault == kThrottle) b.throttle = 0.1;
      if (fault == kHang) b.fault = sim::Behaviour::kDrop;
      sim::Workload w;
      w.seed = seed;
      w.jitter = true;
      sim::Sim s(paths, w, DefaultConfig(), seed);
      s.RunUntil(at);
      // The leader at the fault is the one that fails.
      const std::string lead = s.brain().Leader();
      // Rebuild with the fault on that leader (same seeds, same history).
      for (auto& m : paths) {
        if (m.info.ID == lead) m.changes.push_back({at, b});
      }
      sim::Sim t(paths, w, DefaultConfig(), seed);
      t.RunUntil(at + 1800000);
      const sim::Leave l = t.LeftAfter(lead, at);
      if (!l.left) {
        stayed++;
        continue;
      }
      flows.push_back(l.flows);
      secs.push_back(double(l.ms) / 1000);
      failed.push_back(l.failed);
    }
  }
  auto mean = [](const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  };
  auto max = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
  state.counters["flows_mean"] = mean(flows);
  state.counters["flows_max"] = max(flows);
  state.counters["sim_s_mean"] = mean(secs);
  state.counters["sim_s_max"] = max(secs);
  state.counters["failed_mean"] = mean(failed);
  state.counters["stayed"] = stayed;
  static const char* kNames[] = {"black hole after the handshake", "resets after 16 KiB", "throttled to 1/10",
                                 "dials hang (left by sweeps, not built yet)"};
  state.SetLabel(kNames[fault]);
}
BENCHMARK(BM_LeaveLeader)->Arg(kBlack)->Arg(kReset)->Arg(kThrottle)->Arg(kHang)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Pick where every call judges the zone: a cellular network with zone doors,
// relays and bonds among plain paths.
void BM_PickZoned(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<PathInfo> paths = makePaths(n);
  for (int i = 0; i < n; i += 5) paths[size_t(i)].Door = "ycdn";
  for (int i = 1; i < n; i += 7) paths[size_t(i)].Rail = "vkturn";
  for (int i = 2; i < n; i += 11) paths[size_t(i)].Rail = "tesbond";
  Brain b("cell:mts", paths, 42);
  int64_t now = sim::kStart;
  for (int i = 0; i < n * 20; i++) {
    now += 50;
    b.Observe(receipt(b.Paths()[size_t(i % n)].ID, now, i));
  }
  for (auto _ : state) {
    now += 20;
    benchmark::DoNotOptimize(b.Pick(now, "site.example", DstClass::Web));
  }
}
BENCHMARK(BM_PickZoned)->Arg(10)->Arg(50)->Arg(200);

// Handshakes to eight names on two addresses at about the rate the limits
// allow, a third of the slots handed back: the cost of one Acquire.
void BM_GovernorAcquire(benchmark::State& state) {
  Governor g;
  std::vector<std::string> names;
  for (int k = 0; k < 8; k++) names.push_back(sb::Sprintf("s%d.example", k));
  const std::string addrs[2] = {"198.51.100.1", "198.51.100.2"};
  int64_t now = sim::kStart;
  int i = 0;
  for (auto _ : state) {
    const std::string& sni = names[size_t(i % 8)];
    const std::string& ip = addrs[i % 2];
    const int64_t slot = g.Acquire(sni, ip, now);
    benchmark::DoNotOptimize(slot);
    if (i % 3 == 0) g.Release(sni, ip, slot);
    i++;
    now += 125;
  }
}
BENCHMARK(BM_GovernorAcquire);

// One sweep from doubt to verdict: SweepDue, a report per path, the verdict.
void BM_SweepRound(benchmark::State& state) {
  const int n = int(state.range(0));
  int64_t now = 0;
  Brain b = warmBrain(n, now);
  for (auto _ : state) {
    now += 20000;
    b.NoteRace(b.Leader(), false, now, now);
    b.NoteRace(b.Leader(), true, now, now);
    b.NoteRace(b.Leader(), true, now, now);
    const std::vector<std::string> list = b.SweepDue(now);
    for (size_t k = 0; k < list.size(); k++) {
      b.Swept(list[k], 2000000, 900 + int64_t(k) * 37, true, now + 900 + int64_t(k) * 37);
    }
    benchmark::DoNotOptimize(b.Leader());
  }
}
BENCHMARK(BM_SweepRound)->Arg(10)->Arg(50)->Arg(200);

BENCHMARK_MAIN();
