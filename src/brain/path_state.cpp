/*
 * Updates and reads one path's beliefs and statistics. Observe first fades the evidence through
 * decay, then counts the receipt, adds delivery and first-byte evidence, and stores answer times,
 * first-byte times and failure sizes in bounded vectors. It also updates Cut16, goodput and the
 * stall run. The means add 1 to each Beta parameter, so a path with no prior and no evidence
 * scores 0.5×0.5 = 0.25. Answer and P90FirstByteMs only read the stored samples.
 */
#include "brain/path_state.h"

#include <algorithm>
#include <cmath>

namespace sb::brain {

namespace {

template <class T>
void pushKeep(std::vector<T>& v, T x, size_t keep) {
  // Erases enough from the front that the vector holds exactly keep after the push; with 20 held
  // and keep 20, one is erased.
  if (v.size() >= keep) v.erase(v.begin(), v.begin() + (v.size() - keep + 1));
  v.push_back(std::move(x));
}

// The element at index count/2 of a sorted copy (the upper middle for an
// even count).
int64_t median(std::vector<int64_t> v) {
  // Callers pass a non-empty vector. For example, {5,1,9,3} gives index 2, so the result is 5.
  auto mid = v.begin() + v.size() / 2;
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

// For example, 20000 bytes falls in bucket 2 (below 28672), and exactly 134217728 bytes lands in
// bucket 7.
int VolHist::Bucket(int64_t bytes) {
  static constexpr int64_t kCuts[7] = {4096, 12288, 28672, 262144, 4194304, 33554432, 134217728};
  for (int i = 0; i < 7; i++) {
    if (bytes < kCuts[i]) return i;
  }
  return 7;
}

bool VolHist::Empty() const {
  return std::all_of(n.begin(), n.end(), [](int64_t x) { return x == 0; });
}

// A negative gap means no earlier handshake and goes to bucket 0; a gap of 1500 ms goes to bucket
// 2.
int HsHist::Bucket(int64_t gapMs) {
  if (gapMs < 0) return 0;
  static constexpr int64_t kCuts[6] = {1000, 2000, 10000, 60000, 120000, 600000};
  for (int i = 0; i < 6; i++) {
    if (gapMs < kCuts[i]) return i + 1;
  }
  return 7;
}

bool HsHist::Empty() const {
  return std::all_of(n.begin(), n.end(), [](int64_t x) { return x == 0; });
}

double PathState::DelivMean() const {
  // For example, with no prior, 3 successes and 1 failure give 4/(4+2) ≈ 0.667.
  const double a = priorDelivA + 1 + evDelivA, b = priorDelivB + 1 + evDelivB;
  return a / (a + b);
}

double PathState::FbMean() const {
  const double a = priorFbA + 1 + evFbA, b = priorFbB + 1 + evFbB;
  return a / (a + b);
}

double PathState::Mean() const { return DelivMean() * FbMean(); }

double PathState::Sample(Rng& rng) const {
  return BetaSample(rng, priorDelivA + 1 + evDelivA, priorDelivB + 1 + evDelivB) *
         BetaSample(rng, priorFbA + 1 + evFbA, priorFbB + 1 + evFbB);
}

// The first call only starts the clock. After that, with a half-life of 60000 ms and 120000 ms
// elapsed, the evidence is multiplied by 0.25.
void PathState::decay(int64_t now, int64_t halfLifeMs) {
  if (lastDecayMs == 0) {
    lastDecayMs = now;
    return;
  }
  if (now - lastDecayMs < 1 || halfLifeMs < 1) return;
  const double f = std::pow(0.5, double(now - lastDecayMs) / double(halfLifeMs));
  evDelivA *= f;
  evDelivB *= f;
  evFbA *= f;
  evFbB *= f;
  lastDecayMs = now;
}

void PathState::AddGoodput(double bps, int64_t now) {
  // The first sample is taken as is; later samples weigh 0.3, so 100 followed by 200 gives 130.
  GoodputBps = goodN == 0 ? bps : 0.7 * GoodputBps + 0.3 * bps;
  goodN++;
  goodAt = now;
}

void PathState::Observe(int64_t now, int64_t halfLifeMs, const Receipt& r) {
  decay(now, halfLifeMs);
  Receipts++;
  const BlockSig sig = r.Sig();
  const bool fb = r.FirstByte();
  if (sig != BlockSig::None) {
    Blocked++;
  } else if (fb) {
    Served++;
  }
  if (fb) {
    if (r.End == End::WireReset) {
      CutReset.Add(r.Down);
    } else if (r.End == End::StallAbandon || r.End == End::Timeout) {
      CutStall.Add(r.Down);
    } else {
      Ended.Add(r.Down);
    }
  }

  const int de = r.DelivEvidence();
  if (de > 0) evDelivA += 1;
  if (de < 0) evDelivB += 1;
  const int fe = r.FbEvidence();
  if (fe > 0) evFbA += 1;
  if (fe < 0) evFbB += 1;

  // Receipts that spent 2 s or more asleep add no answer time and no quick-open time.
  const bool awake = r.SleptMs < 2000;
  if (r.AnswerMs > 0 && awake) pushKeep(answers, {now, r.AnswerMs}, kTimesKept);
  if (fb) pushKeep(fbTimes, r.FirstByteMs, kTimesKept);

  if (de < 0 && r.DownAtFail >= 0) {
    pushKeep(failBytes, r.DownAtFail, kFailBytesKept);
    // Cut16 is set once the median of at least 3 recent failure sizes lies within 12288–28672
    // bytes. Resetting bigOK means three new big clean transfers are needed to clear the flag.
    if (failBytes.size() >= 3) {
      const int64_t m = median(failBytes);
      if (m >= 12288 && m <= 28672) {
        Cut16 = true;
        bigOK = 0;
      }
    }
  }

  if (fb && sig == BlockSig::None) {
    AnsweredAt = std::max(AnsweredAt, now);
    if (r.AnswerMs >= 1 && r.AnswerMs <= 2000 && awake) pushKeep(openAt, now, kOpenKept);
  }

  // A big clean transfer speaks against a cut-off at about 16 KiB.
  const bool big = r.Stalls == 0 && fb && r.Down >= 65536 &&
                   ((r.End == End::RemoteFin && r.Down >= 1024) ||
                    (r.End == End::LocalClose && r.Down >= 32768));
  if (big) {
    bigOK++;
    if (bigOK >= 3 && Cut16) {
      Cut16 = false;
      failBytes.clear();
    }
  } else if (de < 0) {
    bigOK = 0;
  }

  // Goodput comes from busy downloads of at least 256 KiB that were not already noted, with the
  // busy time floored at 20 ms.
  if (fb && r.BusyDown >= 262144 && !r.GoodputNoted) {
    AddGoodput(1000.0 * double(r.BusyDown) / double(std::max<int64_t>(r.BusyMs, 20)), now);
  }

  // A stall already noted is not counted again. A stall-free flow with positive delivery evidence
  // ends the run; one without leaves the run as it is.
  if (r.Stalls > 0) {
    if (!r.StallNoted) stallRun++;
  } else if (de > 0) {
    stallRun = 0;
  }

  LastEvidenceMs = now;
  // The recent deque only grows here; Brain::isMeasured trims it.
  recent.push_back(now);
}

std::pair<int64_t, int> PathState::Answer(int64_t now, int64_t windowMs) const {
  std::vector<int64_t> v;
  v.reserve(answers.size());
  for (const auto& [at, ms] : answers) {
    if (now - at <= windowMs) v.push_back(ms);
  }
  if (v.empty()) return {0, 0};
  const int n = int(v.size());
  return {median(std::move(v)), n};
}

int64_t PathState::P90FirstByteMs() const {
  if (fbTimes.size() < 5) return 1200;
  std::vector<int64_t> v = fbTimes;
  // Takes index size×9/10, so with 20 samples the element at sorted index 18 is returned.
  auto at = v.begin() + (v.size() * 9 / 10);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

}  // namespace sb::brain
