// What the brain believes about one path on one network: two Beta beliefs
// (delivery and first byte) made of a prior plus evidence that fades with a
// half-life, the time statistics, and counters for the status.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "brain/receipt.h"
#include "brain/rng.h"

namespace sb::brain {

// Eight counters of flow or connection ends by bytes: below 4096, 12288,
// 28672, 262144, 4194304, 33554432, 134217728, and the rest.
struct VolHist {
  std::array<int64_t, 8> n{};
  static int Bucket(int64_t bytes);
  void Add(int64_t bytes) { n[Bucket(bytes)]++; }
  bool Empty() const;
};

// Eight counters of handshakes by gap since the previous one to the same
// server name: none before (bucket 0), below 1000, 2000, 10000, 60000,
// 120000, 600000 ms, and the rest.
struct HsHist {
  std::array<int64_t, 8> n{};
  static int Bucket(int64_t gapMs);
  void Add(int64_t gapMs) { n[Bucket(gapMs)]++; }
  bool Empty() const;
};

struct PathState {
  double evDelivA = 0, evDelivB = 0;  // decayed delivery evidence
  double evFbA = 0, evFbB = 0;        // decayed first-byte evidence
  double priorDelivA = 0, priorDelivB = 0, priorFbA = 0, priorFbB = 0;
  double GoodputBps = 0;  // smoothed download rate
  int goodN = 0;
  int64_t goodAt = 0;
  bool Cut16 = false;  // flows tend to die after 12-28 KiB
  std::vector<int64_t> failBytes;  // bytes of the last failed flows (at most 6)
  int bigOK = 0;
  int64_t LastEvidenceMs = 0;
  int64_t AnsweredAt = 0;
  std::vector<int64_t> openAt;  // last quick answers (at most 4)
  int64_t lastDecayMs = 0;
  std::vector<int64_t> fbTimes;  // last 20 first-byte times
  std::vector<std::pair<int64_t, int64_t>> answers;  // last 20 (time, answer ms)
  std::deque<int64_t> recent;  // receipt times, trimmed to a window when read
  int stallRun = 0;
  int64_t Receipts = 0, Served = 0, Blocked = 0;
  VolHist CutReset, CutStall, Ended;
  VolHist ConnOurs, ConnFin, ConnReset, ConnDead;
  HsHist HsOK, HsFail, HsTimeout;

  static constexpr size_t kFailBytesKept = 6;
  static constexpr size_t kTimesKept = 20;
  static constexpr size_t kOpenKept = 4;

  double DelivMean() const;
  double FbMean() const;
  // DelivMean x FbMean: every comparison of paths by belief uses it.
  double Mean() const;
  // One Thompson draw: Beta(delivery) x Beta(first byte).
  double Sample(Rng& rng) const;
  void Observe(int64_t now, int64_t halfLifeMs, const Receipt& r);
  // Median answer time and count of the answers within the window; (0, 0)
  // with none.
  std::pair<int64_t, int> Answer(int64_t now, int64_t windowMs) const;
  // 1200 with fewer than 5 samples.
  int64_t P90FirstByteMs() const;
  // Fades the evidence to `now`; priors never fade.
  void decay(int64_t now, int64_t halfLifeMs);
  // One goodput sample into the smoothed rate.
  void AddGoodput(double bps, int64_t now);
  // goodN >= 1 and the last sample is at most freshMs old.
  bool FreshGoodput(int64_t now, int64_t freshMs) const {
    return goodN >= 1 && now - goodAt <= freshMs;
  }
};

}  // namespace sb::brain
