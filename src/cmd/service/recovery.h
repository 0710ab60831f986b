// Recovery after failures: the service is restarted 2 s after its first
// failure, 5 s after the second and 30 s after every further one; the count
// starts again after an hour without failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sb::host {

inline constexpr int64_t kFailureResetSec = 3600;

struct Failures {
  int count = 0;
  int64_t lastSec = 0;  // Unix seconds of the last failure
};

// The record after one more failure at `nowSec`.
Failures CountFailure(Failures prev, int64_t nowSec);
// The delay before the restart that follows failure number `count` (1-based).
std::chrono::seconds RecoveryDelay(int count);

// "count lastSec\n"; a text that does not parse is no record.
std::string EncodeFailures(const Failures& f);
std::optional<Failures> ParseFailures(std::string_view text);

}  // namespace sb::host
