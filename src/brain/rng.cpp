/*
 * A seeded 128-bit congruential generator with a DXSM output step, and the samplers built on it.
 * Normal keeps the second point of each polar pair in spare_, so every other call costs no draws.
 * Gamma uses Marsaglia–Tsang, with a power of a uniform for shapes below 1, and Beta divides one
 * Gamma draw by the sum of two.
 */
#include "brain/rng.h"

#include <cmath>

namespace sb::brain {

namespace {
using u128 = unsigned __int128;
constexpr u128 kMul = (u128(0x2360ed051fc65da4ULL) << 64) | 0x4385df649fccf645ULL;
constexpr u128 kInc = (u128(0x5851f42d4c957f2dULL) << 64) | 0x14057b7ef767814fULL;
}  // namespace

Rng::Rng(uint64_t seed) : state_((u128(seed) << 64) | (seed ^ 0x9e3779b97f4a7c15ULL)) {}

uint64_t Rng::Next() {
  state_ = state_ * kMul + kInc;
  // DXSM output permutation: the high half mixed with the low half.
  uint64_t hi = uint64_t(state_ >> 64);
  const uint64_t lo = uint64_t(state_);
  hi ^= hi >> 32;
  hi *= 0xda942042e4dd58b5ULL;
  hi ^= hi >> 48;
  // An odd multiplier loses no bits mod 2^64, even when lo is even.
  hi *= (lo | 1);
  return hi;
}

// 53 bits fit a double's mantissa exactly. The largest result is (2^53−1)/2^53, so 1 is never
// returned.
double Rng::Uniform() { return double(Next() & ((uint64_t(1) << 53) - 1)) * 0x1p-53; }

double Rng::Normal() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2 * Uniform() - 1;
    v = 2 * Uniform() - 1;
    s = u * u + v * v;
  } while (s >= 1 || s == 0);
  const double f = std::sqrt(-2 * std::log(s) / s);
  spare_ = v * f;
  haveSpare_ = true;
  return u * f;
}

double gammaSample(Rng& rng, double k) {
  if (!(k > 0)) return 0;  // also catches NaN
  if (k < 1) {
    double u = rng.Uniform();
    if (u == 0) u = 1e-12;
    // Gamma(k) equals Gamma(k+1)·U^(1/k). For k = 0.5 this is a Gamma(1.5) draw times u².
    return gammaSample(rng, k + 1) * std::pow(u, 1 / k);
  }
  const double d = k - 1.0 / 3;
  const double c = 1 / std::sqrt(9 * d);
  for (;;) {
    const double z = rng.Normal();
    double v = 1 + c * z;
    if (v <= 0) continue;
    v = v * v * v;
    const double u = rng.Uniform();
    const double z2 = z * z;
    if (u < 1 - 0.0331 * z2 * z2) return d * v;
    if (std::log(u) < z2 / 2 + d * (1 - v + std::log(v))) return d * v;
  }
}

double BetaSample(Rng& rng, double a, double b) {
  const double x = gammaSample(rng, a);
  const double y = gammaSample(rng, b);
  // The sum is 0 when both shapes are 0 or less, since each draw is then 0.
  if (!(x + y > 0)) return 0.5;
  return x / (x + y);
}

}  // namespace sb::brain
