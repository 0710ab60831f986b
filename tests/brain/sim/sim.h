// A deterministic harness that drives a brain with modelled paths.
//
// Each path has an answer time, a throughput and a failure behaviour that
// can change at given simulated times (starts resetting, goes black, gets
// throttled, recovers). Flows arrive at a steady pace; each asks the brain
// for a choice, races its dials with the stagger the brain asked for,
// replays on the next path when an attempt fails before answering, and
// hands the brain receipts and in-flow reports the way the switchboard
// does, at the simulated times they would happen. Everything runs on one
// event queue, so a run is the same every time for the same seeds.
//
// Optionally it also plays the switchboard's checks: the restriction check
// (do allow-listed sites answer while no path connects?), zone checks on
// cellular networks, and sweeps (one probe download per path, progress
// every 100 ms). The sites the checks reach are modelled by NetState.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "brain/brain.h"

namespace sb::brain::sim {

inline constexpr int64_t kStart = 1'700'000'000'000;

// What a path does to an attempt started at a given time.
struct Behaviour {
  enum Fault {
    kHealthy,
    kResetHandshake,  // the dial is reset before the wire is ready
    kResetAfter,      // reset once resetBytes have come down (0: before any)
    kBlackhole,       // the wire gets ready, then nothing ever comes back
    kDrop,            // every packet dropped: the dial times out
  };
  int64_t dialMs = 80;     // dial start to a ready wire
  int64_t answerMs = 150;  // ready wire to the first byte
  double bps = 1 << 20;    // download rate
  Fault fault = kHealthy;
  int64_t resetBytes = 16384;
  double throttle = 1.0;   // rate multiplier (0.1: a tenth of the speed)
};

struct ModelPath {
  PathInfo info;
  Behaviour base;
  std::vector<std::pair<int64_t, Behaviour>> changes;  // from time t on, in time order
  Behaviour At(int64_t t) const;
};

struct Workload {
  int64_t gapMs = 1000;  // between flow arrivals
  bool jitter = false;   // gaps drawn uniformly from 0.5 to 1.5 times gapMs
  int sites = 40;        // destinations, picked at random
  double bigShare = 0.25;  // share of flows that download 0.3-2 MB
  double deadShare = 0;    // share of flows to a destination that never answers
  uint64_t seed = 1;
};

// What the checks find on the network from a given time on.
struct NetState {
  bool white = true;  // allow-listed domestic sites answer
  int foreign = 3;    // foreign control sites answering
};

// Which of the switchboard's checks run.
struct Checks {
  bool restriction = false;
  bool zone = false;
  bool sweeps = false;
  int64_t probeBytes = 2000000;  // size of the sweep probe download
};

// One flow as the user saw it.
struct FlowRecord {
  int64_t at = 0;
  Choice choice;
  std::string leader;         // the leader right after the pick
  std::vector<std::string> tried;  // paths whose attempts produced a receipt or won
  std::string servedBy;       // the path that delivered; empty when the flow failed
  int64_t doneAt = 0;
};

// When a path stopped leading after a fault began.
struct Leave {
  bool left = false;
  int flows = 0;       // flows sent to the path as primary from the fault until it lost the lead
  int failed = 0;      // flows that failed in that time, on any path
  int64_t ms = 0;      // simulated ms from the fault to the lost lead
  std::string act;     // the journal act that ended the lead
};

class Sim {
 public:
  static constexpr int64_t kDialTimeoutMs = 8000;
  static constexpr int64_t kStallMs = 4000;

  Sim(std::vector<ModelPath> paths, Workload w, Config cfg = DefaultConfig(), uint64_t brainSeed = 1,
      std::string ctx = "default", int64_t start = kStart);

  Brain& brain() { return brain_; }
  int64_t Now() const { return now_; }
  const std::vector<FlowRecord>& Flows() const { return flows_; }

  // Runs until simulated time t (flows arriving before t are started; their
  // later events run too when they fall before t).
  void RunUntil(int64_t t);
  void RunFor(int64_t ms) { RunUntil(now_ + ms); }

  // Scenario events.
  void At(int64_t t, std::function<void()> fn) { push(t, std::move(fn)); }
  // The computer sleeps in [from, to): no flow arrives, and attempts that
  // span it carry the suspension.
  void Suspend(int64_t from, int64_t to);
  // The computer joins another network at t.
  void SwitchNetwork(int64_t t, std::string name);

  void SetChecks(Checks c) { checks_ = c; }
  // The network's sites behave as `n` from time t on.
  void NetAt(int64_t t, NetState n) { net_.emplace_back(t, n); }
  NetState NetOf(int64_t t) const;
  // Checks started so far.
  int RestrictionChecks() const { return restrictionChecks_; }
  int ZoneChecks() const { return zoneChecks_; }
  int Sweeps() const { return sweeps_; }

  // How the brain left `path`'s lead after a fault that began at `since`.
  Leave LeftAfter(const std::string& path, int64_t since) const;
  // Flows arriving in [from, to) and how many were served, and by whom.
  int Served(int64_t from, int64_t to, const std::string& by = "") const;
  int Arrived(int64_t from, int64_t to) const;

 private:
  struct Event {
    int64_t at;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Attempt;

  void push(int64_t t, std::function<void()> fn);
  void arrive();
  void startFlow(int64_t t);
  int find(const std::string& id) const;
  int64_t slept(int64_t from, int64_t to) const;
  // Runs a session on a ready wire; returns when the flow is over or calls
  // the next attempt.
  void runSession(size_t flow, std::vector<std::string> list, std::vector<bool> tried, int path,
                  int64_t start, int64_t readyAt, bool explore, bool dead, int64_t size);
  void replay(size_t flow, std::vector<std::string> list, std::vector<bool> tried, int64_t t, bool dead,
              int64_t size);
  Receipt base(int path, int64_t start, int64_t at, bool explore, size_t flow) const;
  void observe(const Receipt& r);
  void noteLeader();
  // The switchboard's checks after a receipt or a lost race.
  void checks();
  void sweep(const std::vector<std::string>& paths);
  void sweepTick(uint64_t id);

  std::vector<ModelPath> paths_;
  Workload w_;
  Brain brain_;
  Rng rng_;
  int64_t now_;
  uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> q_;
  std::vector<FlowRecord> flows_;
  std::vector<std::string> dsts_;
  std::vector<std::string> dstOf_;  // per flow
  std::vector<std::pair<int64_t, int64_t>> sleeps_;
  std::vector<std::pair<int64_t, std::string>> leaders_;  // (time, leader) on every change
  bool arriving_ = false;

  Checks checks_;
  std::vector<std::pair<int64_t, NetState>> net_;  // in time order
  bool probing_ = false, zprobing_ = false;
  int64_t probedAt_ = 0, zprobedAt_ = 0;
  int restrictionChecks_ = 0, zoneChecks_ = 0, sweeps_ = 0;
  struct Probe {
    std::string path;
    int64_t start = 0, end = 0;  // end: when the download ends or fails
    int64_t fbAt = 0;            // first byte of the body
    double rate = 0;
    int64_t bytes = 0;  // at the end
    bool whole = false;
    bool reported = false;
    int64_t BytesAt(int64_t t) const;
  };
  std::vector<Probe> probes_;
  uint64_t sweepID_ = 0;
};

// N healthy paths with distinct server names, addresses and a few rails.
std::vector<ModelPath> HealthyPaths(int n);

}  // namespace sb::brain::sim
