// The brain's random source: a seeded 128-bit permuted congruential
// generator (fast, not cryptographic), and the Gamma and Beta samplers that
// Thompson sampling draws from.
#pragma once

#include <cstdint>

namespace sb::brain {

class Rng {
 public:
  // The two state words are (seed, seed XOR 0x9e3779b97f4a7c15).
  explicit Rng(uint64_t seed);

  uint64_t Next();
  // Uniform in [0, 1): the low 53 bits of one output times 2^-53.
  double Uniform();
  // Standard normal (Marsaglia's polar method; the second value is kept).
  double Normal();

 private:
  unsigned __int128 state_;
  bool haveSpare_ = false;
  double spare_ = 0;
};

// Gamma(shape k, scale 1) by Marsaglia and Tsang; k <= 0 gives 0.
double gammaSample(Rng& rng, double k);
// Beta(a, b) from two Gamma draws; 0.5 when both draws are 0.
double BetaSample(Rng& rng, double a, double b);

}  // namespace sb::brain
