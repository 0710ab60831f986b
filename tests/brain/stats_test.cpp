// Statistics: the random source and Beta sampling, receipt evidence, decay,
// posterior updates, time statistics and seeding.
#include <gtest/gtest.h>

#include <cmath>

#include "brain/brain.h"
#include "fixtures.h"

namespace sb::brain {
namespace {

using testing::kT0;

// Checks that Rng is reproducible per seed: two generators seeded 42 must give the same 1000
// values, while seed 43 must differ from them at least once. It then checks that Uniform stays in
// [0, 1) and, over 100000 draws, comes within 0.001 of both ends.
TEST(BrainRng, SameSeedSameStreamAndUniformRange) {
  Rng a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 1000; i++) {
    const uint64_t x = a.Next();
    EXPECT_EQ(x, b.Next());
    // The |= means one mismatch anywhere in the 1000 draws is enough; a few equal values between
    // the seeds do not fail the test.
    differs |= x != c.Next();
  }
  EXPECT_TRUE(differs);
  Rng u(7);
  double lo = 1, hi = 0;
  for (int i = 0; i < 100000; i++) {
    const double x = u.Uniform();
    ASSERT_GE(x, 0.0);
    ASSERT_LT(x, 1.0);
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  EXPECT_LT(lo, 0.001);
  EXPECT_GT(hi, 0.999);
}

// Sample mean and population variance, as returned by moments().
struct Moments {
  double mean = 0, var = 0;
};

// Draws n values and computes the variance in one pass as E[x²] − mean². With n = 0 both divisions
// give NaN.
template <class F>
Moments moments(F draw, int n) {
  double s = 0, s2 = 0;
  for (int i = 0; i < n; i++) {
    const double x = draw();
    s += x;
    s2 += x * x;
  }
  const double m = s / n;
  return {m, s2 / n - m * m};
}

// The samplers must have the right shape: mean and variance of Gamma(k) are
// both k; Beta(a, b) has mean a/(a+b) and variance ab/((a+b)^2 (a+b+1)).
TEST(BrainSampling, GammaAndBetaHaveTheirMoments) {
  Rng rng(2024);
  for (double k : {0.3, 0.5, 1.0, 2.5, 9.0}) {
    const Moments m = moments([&] { return gammaSample(rng, k); }, 40000);
    // The tolerances grow with k. For k = 9 the mean must be within 0.46 and the variance within
    // 1.10; the +0.01 and +0.02 keep the bounds reachable for small k.
    EXPECT_NEAR(m.mean, k, 0.05 * k + 0.01) << "k=" << k;
    EXPECT_NEAR(m.var, k, 0.12 * k + 0.02) << "k=" << k;
  }
  struct Case {
    double a, b;
  };
  // For Beta(2, 5), for example, the expected mean is 2/7 ≈ 0.286 and the variance 10/(49·8) ≈
  // 0.0255. The 0.01 tolerance is absolute for every case.
  for (Case c : {Case{1, 1}, Case{2, 5}, Case{0.5, 0.5}, Case{20, 3}}) {
    const Moments m = moments([&] { return BetaSample(rng, c.a, c.b); }, 40000);
    const double s = c.a + c.b;
    EXPECT_NEAR(m.mean, c.a / s, 0.01) << c.a << "," << c.b;
    EXPECT_NEAR(m.var, c.a * c.b / (s * s * (s + 1)), 0.01) << c.a << "," << c.b;
  }
}

// Non-positive shapes make gammaSample return 0, and BetaSample(0, 0) returns 0.5. EXPECT_EQ
// demands these exact values.
TEST(BrainSampling, DegenerateBetaFallsBackToHalf) {
  Rng rng(1);
  EXPECT_EQ(BetaSample(rng, 0, 0), 0.5);
  EXPECT_EQ(gammaSample(rng, 0), 0);
  EXPECT_EQ(gammaSample(rng, -1), 0);
}

// A path with much delivery evidence must out-draw a fresh one nearly always.
TEST(BrainSampling, PathSampleFollowsTheEvidence) {
  Rng rng(5);
  // good carries 40 units of both delivery and first-byte success evidence; fresh keeps the
  // default state, whose means are 0.5 as the next tests show.
  PathState good, fresh;
  good.evDelivA = 40;
  good.evFbA = 40;
  int wins = 0;
  for (int i = 0; i < 2000; i++) wins += good.Sample(rng) > fresh.Sample(rng) ? 1 : 0;
  // good must win more than 90% of the 2000 draws, yet fewer than all of them, so with seed 5 the
  // fresh path has to win at least once.
  EXPECT_GT(wins, 1800);
  EXPECT_LT(wins, 2000);  // the fresh path still gets its chance now and then
}

// Each case fills a Receipt's timing, end, bytes down and stall count, then checks its delivery
// and first-byte evidence (+1, 0 or −1), Delivered() and the block signature. A −1 ready or
// first-byte time stands for that event never happening, as the case names read.
TEST(BrainReceipt, EvidenceAndSignatures) {
  struct Case {
    const char* name;
    int64_t ready, fb;
    End end;
    int64_t down;
    int stalls;
    int deliv, fbEv;
    bool delivered;
    BlockSig sig;
  };
  // Reading the table: a remote FIN is delivery evidence at 16384 bytes; 2000 bytes is Delivered
  // but neutral, and 500 is neither. A local close needs 32768 bytes. After a first byte, any
  // failure, and even stalls on a finished flow, scores −1 delivery with +1 first-byte. Without a
  // first byte, a timeout or reset scores −1 first-byte as Blackhole, while a local close is
  // neutral. Before a ready wire, a reset or timeout is Handshake, but a stall is None.
  const Case cases[] = {
      {"fin 16k", 10, 20, End::RemoteFin, 16384, 0, 1, 1, true, BlockSig::None},
      {"fin small", 10, 20, End::RemoteFin, 2000, 0, 0, 1, true, BlockSig::None},
      {"fin tiny", 10, 20, End::RemoteFin, 500, 0, 0, 1, false, BlockSig::None},
      {"close 32k", 10, 20, End::LocalClose, 32768, 0, 1, 1, true, BlockSig::None},
      {"close 20k", 10, 20, End::LocalClose, 20000, 0, 0, 1, false, BlockSig::None},
      {"reset after bytes", 10, 20, End::WireReset, 20000, 0, -1, 1, false, BlockSig::Reset},
      {"stall abandon", 10, 20, End::StallAbandon, 9000, 1, -1, 1, false, BlockSig::Throttle},
      {"timeout after bytes", 10, 20, End::Timeout, 9000, 0, -1, 1, false, BlockSig::Throttle},
      {"stalled but finished", 10, 20, End::RemoteFin, 90000, 2, -1, 1, false, BlockSig::Throttle},
      {"no answer timeout", 10, -1, End::Timeout, 0, 0, 0, -1, false, BlockSig::Blackhole},
      {"no answer reset", 10, -1, End::WireReset, 0, 0, 0, -1, false, BlockSig::Blackhole},
      {"no answer close", 10, -1, End::LocalClose, 0, 0, 0, 0, false, BlockSig::None},
      {"dial reset", -1, -1, End::WireReset, 0, 0, 0, -1, false, BlockSig::Handshake},
      {"dial timeout", -1, -1, End::Timeout, 0, 0, 0, -1, false, BlockSig::Handshake},
      {"dial stall", -1, -1, End::StallAbandon, 0, 0, 0, -1, false, BlockSig::None},
  };
  for (const Case& c : cases) {
    Receipt r;
    r.WireReadyMs = c.ready;
    r.FirstByteMs = c.fb;
    r.End = c.end;
    r.Down = c.down;
    r.Stalls = c.stalls;
    EXPECT_EQ(r.DelivEvidence(), c.deliv) << c.name;
    EXPECT_EQ(r.FbEvidence(), c.fbEv) << c.name;
    EXPECT_EQ(r.Delivered(), c.delivered) << c.name;
    EXPECT_EQ(r.Sig(), c.sig) << c.name;
  }
  // ToString gives "?" for an out-of-range End such as 9. DstClassOf classifies by port: 443 is
  // Web, 53 is DNS and anything else, such as 80, is Other.
  EXPECT_EQ(ToString(End::StallAbandon), "stall_abandon");
  EXPECT_EQ(ToString(static_cast<End>(9)), "?");
  EXPECT_EQ(ToString(BlockSig::Blackhole), "blackhole");
  EXPECT_EQ(DstClassOf(443), DstClass::Web);
  EXPECT_EQ(DstClassOf(53), DstClass::DNS);
  EXPECT_EQ(DstClassOf(80), DstClass::Other);
}

// With both means at 0.5, a fresh state's Mean() is 0.25.
TEST(BrainPathState, FreshMeansAndDecayWithTheHalfLife) {
  PathState s;
  EXPECT_DOUBLE_EQ(s.DelivMean(), 0.5);
  EXPECT_DOUBLE_EQ(s.FbMean(), 0.5);
  EXPECT_DOUBLE_EQ(s.Mean(), 0.25);

  // A Silent receipt adds one unit of first-byte failure (evFbB). Each decay over one 600000 ms
  // half-life halves it: 1 → 0.5 → 0.25.
  s.Observe(kT0, 600000, testing::Silent("p", kT0));
  EXPECT_DOUBLE_EQ(s.evFbB, 1);
  s.decay(kT0 + 600000, 600000);
  EXPECT_DOUBLE_EQ(s.evFbB, 0.5);
  s.decay(kT0 + 1200000, 600000);
  EXPECT_DOUBLE_EQ(s.evFbB, 0.25);
  // Priors never fade; a half-life below 1 freezes the evidence.
  s.priorDelivA = 2;
  // A half-life of 0 leaves evFbB at 0.25 despite the time passed, and the priorDelivA of 2
  // survives, so decay touches only the evidence.
  s.decay(kT0 + 1800000, 0);
  EXPECT_DOUBLE_EQ(s.evFbB, 0.25);
  EXPECT_DOUBLE_EQ(s.priorDelivA, 2);
}

TEST(BrainPathState, PosteriorUpdates) {
  PathState s;
  // On these numbers the means match (A + 1) / (A + B + 2): one success gives a delivery mean of
  // 2/3, and after the reset, 1 vs 1 gives 0.5 while two first bytes give 3/4.
  s.Observe(kT0, 600000, testing::Delivered("p", kT0, 50000));
  EXPECT_DOUBLE_EQ(s.evDelivA, 1);
  EXPECT_DOUBLE_EQ(s.evFbA, 1);
  EXPECT_DOUBLE_EQ(s.DelivMean(), 2.0 / 3);
  // A reset after 5000 bytes counts against delivery but still as a first byte. It is counted as
  // Blocked and filed under CutReset, while the 50000-byte delivery went into Ended.
  s.Observe(kT0, 600000, testing::ResetAfter("p", kT0, 5000));
  EXPECT_DOUBLE_EQ(s.evDelivB, 1);
  EXPECT_DOUBLE_EQ(s.evFbA, 2);
  EXPECT_DOUBLE_EQ(s.DelivMean(), 0.5);
  EXPECT_DOUBLE_EQ(s.FbMean(), 3.0 / 4);
  EXPECT_EQ(s.Receipts, 2);
  EXPECT_EQ(s.Served, 1);
  EXPECT_EQ(s.Blocked, 1);
  EXPECT_EQ(s.Ended.n[VolHist::Bucket(50000)], 1);
  EXPECT_EQ(s.CutReset.n[VolHist::Bucket(5000)], 1);
  // The second receipt, an hour later, finds the first one's weight faded.
  s.Observe(kT0 + 600000, 600000, testing::Delivered("p", kT0 + 600000));
  EXPECT_DOUBLE_EQ(s.evDelivA, 1.5);
  EXPECT_DOUBLE_EQ(s.evDelivB, 0.5);
}

TEST(BrainPathState, Cut16SetByMidSizedFailuresAndClearedByBigTransfers) {
  PathState s;
  // Three resets between 14000 and 20000 bytes set Cut16, while resets at 1000–3000 bytes do not.
  // Two 70 KiB deliveries leave the flag set; the third clears it and empties failBytes.
  for (int64_t down : {14000, 16000, 20000}) s.Observe(kT0, 600000, testing::ResetAfter("p", kT0, down));
  EXPECT_TRUE(s.Cut16);
  s.Observe(kT0, 600000, testing::Delivered("p", kT0, 70 * 1024));
  s.Observe(kT0, 600000, testing::Delivered("p", kT0, 70 * 1024));
  EXPECT_TRUE(s.Cut16);
  s.Observe(kT0, 600000, testing::Delivered("p", kT0, 70 * 1024));
  EXPECT_FALSE(s.Cut16);
  EXPECT_TRUE(s.failBytes.empty());

  PathState small;
  for (int64_t down : {1000, 2000, 3000}) small.Observe(kT0, 600000, testing::ResetAfter("p", kT0, down));
  EXPECT_FALSE(small.Cut16);
}

TEST(BrainPathState, TimeStatistics) {
  PathState s;
  // With no samples, or only four (5000–8000 ms), P90FirstByteMs returns the fixed 1200.
  EXPECT_EQ(s.P90FirstByteMs(), 1200);
  for (int64_t fb : {5000, 6000, 7000, 8000}) {
    Receipt r = testing::Delivered("p", kT0);
    r.FirstByteMs = fb;
    s.Observe(kT0, 600000, r);
  }
  EXPECT_EQ(s.P90FirstByteMs(), 1200);  // four samples are not enough
  PathState t;
  // Ten samples fed in descending order, 1000 down to 100, give a P90 of 1000, the top sample.
  for (int64_t fb = 1000; fb >= 100; fb -= 100) {
    Receipt r = testing::Delivered("p", kT0);
    r.FirstByteMs = fb;
    t.Observe(kT0, 600000, r);
  }
  EXPECT_EQ(t.P90FirstByteMs(), 1000);

  PathState a;
  // Answer(now, window) yields 400 with 2 samples at kT0 + 1000. It yields 400 with 1 sample once
  // the first receipt is more than 600000 ms old, and (0, 0) once both are.
  a.Observe(kT0, 600000, testing::Delivered("p", kT0, 50000, 200));
  a.Observe(kT0 + 1000, 600000, testing::Delivered("p", kT0 + 1000, 50000, 400));
  EXPECT_EQ(a.Answer(kT0 + 1000, 600000), std::make_pair(int64_t(400), 2));
  EXPECT_EQ(a.Answer(kT0 + 600500, 600000), std::make_pair(int64_t(400), 1));  // the first one aged out
  EXPECT_EQ(a.Answer(kT0 + 9000000, 600000), std::make_pair(int64_t(0), 0));
  // The aged-out samples are still stored: openAt holds both, and only Answer's window drops them.
  // AnsweredAt is the time of the latest answer.
  EXPECT_EQ(a.openAt.size(), 2u);
  EXPECT_EQ(a.AnsweredAt, kT0 + 1000);

  // A flow that spanned a suspension says nothing about answer times.
  PathState z;
  // A receipt with SleptMs > 0 adds neither an answer sample nor an openAt entry.
  Receipt slept = testing::Delivered("p", kT0, 50000, 300);
  slept.SleptMs = 2500;
  z.Observe(kT0, 600000, slept);
  EXPECT_TRUE(z.answers.empty());
  EXPECT_TRUE(z.openAt.empty());
}

TEST(BrainPathState, GoodputAndStallRun) {
  PathState s;
  // The first sample (1 MiB in 1000 ms) sets GoodputBps outright. The second (1 MiB in 4000 ms =
  // 262144 B/s) blends in at 0.3 against 0.7 of the old value. goodN counts samples, and a receipt
  // with GoodputNoted adds none.
  Receipt big = testing::Delivered("p", kT0, 1 << 20);
  big.BusyDown = 1 << 20;
  big.BusyMs = 1000;
  s.Observe(kT0, 600000, big);
  EXPECT_DOUBLE_EQ(s.GoodputBps, 1048576);
  big.BusyMs = 4000;
  s.Observe(kT0 + 10, 600000, big);
  EXPECT_DOUBLE_EQ(s.GoodputBps, 0.7 * 1048576 + 0.3 * 262144);
  EXPECT_EQ(s.goodN, 2);
  big.GoodputNoted = true;  // already counted while the flow ran
  s.Observe(kT0 + 20, 600000, big);
  EXPECT_EQ(s.goodN, 2);

  // stallRun counts consecutive stalled receipts: two raise it to 2, one marked StallNoted leaves
  // it alone, and a stall-free delivery resets it to 0.
  Receipt stalled = testing::Delivered("p", kT0, 90000);
  stalled.Stalls = 1;
  s.Observe(kT0, 600000, stalled);
  s.Observe(kT0, 600000, stalled);
  EXPECT_EQ(s.stallRun, 2);
  stalled.StallNoted = true;
  s.Observe(kT0, 600000, stalled);
  EXPECT_EQ(s.stallRun, 2);
  s.Observe(kT0, 600000, testing::Delivered("p", kT0, 90000));
  EXPECT_EQ(s.stallRun, 0);
}

// VolHist: under 4096 bytes is bucket 0, 4096 opens bucket 1, 28671 is still bucket 2, 256 KiB is
// bucket 4 and 128 MiB is bucket 7. HsHist puts −1 in bucket 0 and 0 in bucket 1, and splits
// 599999 from 600000 between buckets 6 and 7.
TEST(BrainHistograms, Buckets) {
  EXPECT_EQ(VolHist::Bucket(0), 0);
  EXPECT_EQ(VolHist::Bucket(4095), 0);
  EXPECT_EQ(VolHist::Bucket(4096), 1);
  EXPECT_EQ(VolHist::Bucket(28671), 2);
  EXPECT_EQ(VolHist::Bucket(262144), 4);
  EXPECT_EQ(VolHist::Bucket(134217728), 7);
  EXPECT_EQ(HsHist::Bucket(-1), 0);
  EXPECT_EQ(HsHist::Bucket(0), 1);
  EXPECT_EQ(HsHist::Bucket(1999), 2);
  EXPECT_EQ(HsHist::Bucket(599999), 6);
  EXPECT_EQ(HsHist::Bucket(600000), 7);
}

// The journal holds 1000 entries, so after 1005 adds the front one is at kT0 + 5. Since(mark)
// returns only entries added after Mark(), and Since(0) returns all 1000 still held.
TEST(BrainJournal, KeepsTheLastThousand) {
  Journal j;
  for (int i = 0; i < 1005; i++) j.Add(kT0 + i, act::kTrip, "breaker: reset", "p");
  EXPECT_EQ(j.size(), 1000u);
  EXPECT_EQ(j.Entries().front().AtMs, kT0 + 5);
  const uint64_t mark = j.Mark();
  j.Add(kT0 + 2000, act::kLeadInit, "answers now", "q");
  auto since = j.Since(mark);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].Act, "lead_init");
  EXPECT_EQ(since[0].Path, "q");
  EXPECT_EQ(j.WithAct("lead_init").size(), 1u);
  EXPECT_EQ(j.Since(0).size(), 1000u);
}

// ---- seeding ----

struct SeedCase {
  const char* name;
  const char* ctx;
  std::string net;
  bool white;
  bool withMemory;
  int64_t memoryAgeMs;
  double wantA, wantB;
};

// The order the cases fix: memory under a week old is halved, then scaled to sum 4 (10, 2 → 5, 1 →
// 10/3, 2/3); older memory falls back to the catalogue by context name, then by kind. A restricted
// cellular network uses the cell:wl entry scaled to sum 4 (8, 0 → 4, 0). Paths of another kind get
// 0, 3, wired counts as wifi, and "any" or a kindless context gets nothing.
TEST(BrainSeeding, OrderOfPreference) {
  const SeedCase cases[] = {
      {"memory halved and capped", "default", "", false, true, 1000, 10.0 / 3, 2.0 / 3},
      {"memory too old: catalogue", "default", "", false, true, 8LL * 86400000, 2, 2},
      {"catalogue by name", "default", "", false, false, 0, 2, 2},
      {"catalogue by kind", "wifi:home", "", false, false, 0, 1, 3},
      {"restricted kind table", "cell:mts:wl", "", false, false, 0, 4, 0},
      {"restricted allow-listed default", "wired:home:wl", "", true, false, 0, 3, 1},
      {"off-net on cellular", "cell:beeline", "wifi", false, false, 0, 0, 3},
      {"off-net on wired", "wired:office", "cell", false, false, 0, 0, 3},
      {"on-net wired counts as wifi", "wired:office", "wifi", false, false, 0, 0, 0},
      {"any net", "cell:beeline", "any", false, false, 0, 0, 0},
      {"kindless network", "if3/10.0.0.1", "cell", false, false, 0, 0, 0},
  };
  for (const SeedCase& c : cases) {
    PathInfo info = testing::Path("p");
    info.Net = c.net;
    info.White = c.white;
    Brain b(c.ctx, {info}, 1);
    Priors pr;
    pr["default"]["p"] = {2, 2};
    pr["wifi"]["p"] = {1, 3};
    pr["cell:wl"]["p"] = {8, 0};  // scaled to sum 4
    b.SetPriors(pr);
    if (c.withMemory) {
      Memory m;
      // For memory under a day old, the checks show the third and fourth fields halved into the
      // first-byte prior (6, 0 → 3, 0), the flag setting Cut16, 5000 becoming the goodput, and the
      // last field the time it was learned.
      m.Ctx[c.ctx]["p"] = PathMemory{10, 2, 6, 0, true, 5000, kT0 - c.memoryAgeMs};
      b.SetMemory(m);
    }
    b.Seed(kT0);
    const PathState* s = b.State("p");
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(s->priorDelivA, c.wantA, 1e-9) << c.name;
    EXPECT_NEAR(s->priorDelivB, c.wantB, 1e-9) << c.name;
    if (c.withMemory && c.memoryAgeMs < 86400000) {
      EXPECT_DOUBLE_EQ(s->priorFbA, 3) << c.name;
      EXPECT_DOUBLE_EQ(s->priorFbB, 0) << c.name;
      EXPECT_TRUE(s->Cut16) << c.name;
      EXPECT_DOUBLE_EQ(s->GoodputBps, 5000) << c.name;
    }
  }
}

// A negative first field leaves the delivery prior at 0, 0, while the first-byte values 4, 4 are
// still halved to 2, 2.
TEST(BrainSeeding, NegativeMemoryLeavesThatPriorUnset) {
  Brain b("default", {testing::Path("p")}, 1);
  Memory m;
  m.Ctx["default"]["p"] = PathMemory{-1, 2, 4, 4, false, 0, kT0};
  b.SetMemory(m);
  b.Seed(kT0);
  EXPECT_EQ(b.State("p")->priorDelivA, 0);
  EXPECT_EQ(b.State("p")->priorDelivB, 0);
  EXPECT_EQ(b.State("p")->priorFbA, 2);
  EXPECT_EQ(b.State("p")->priorFbB, 2);
}

// A switch clears the leader and the live evidence, records the switch time and journals both
// names. The same name, or an empty one, changes nothing. Coming back to cell:mts restores its
// leader and evidence, and the journal entry names that leader.
TEST(BrainNetworks, KindsAndSwitching) {
  Brain b("cell:mts", testing::Paths({"a", "b"}), 1);
  EXPECT_TRUE(b.Cellular());
  EXPECT_FALSE(b.Restricted());
  b.Pick(kT0, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "a");
  b.Observe(testing::Delivered("a", kT0 + 100));
  const double before = b.State("a")->evDelivA;

  b.SwitchNetwork("wifi:home", kT0 + 1000);
  EXPECT_EQ(b.Ctx(), "wifi:home");
  EXPECT_FALSE(b.Cellular());
  EXPECT_EQ(b.Leader(), "");
  EXPECT_EQ(b.State("a")->evDelivA, 0);
  EXPECT_EQ(b.SwitchedAt(), kT0 + 1000);
  ASSERT_FALSE(b.J().WithAct("ctx_switch").empty());
  EXPECT_EQ(b.J().WithAct("ctx_switch").back().Why, "the network changed: cell:mts → wifi:home");

  // The same network (or an empty name) changes nothing.
  b.SwitchNetwork("wifi:home", kT0 + 2000);
  b.SwitchNetwork("", kT0 + 2000);
  EXPECT_EQ(b.SwitchedAt(), kT0 + 1000);

  // Coming back restores what was learned there, leader included.
  b.SwitchNetwork("cell:mts", kT0 + 3000);
  EXPECT_EQ(b.Leader(), "a");
  EXPECT_EQ(b.State("a")->evDelivA, before);
  EXPECT_EQ(b.J().WithAct("ctx_switch").back().Path, "a");
}

}  // namespace
}  // namespace sb::brain
