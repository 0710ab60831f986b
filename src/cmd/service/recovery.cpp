/*
 * Counts failures to choose restart delays, and stores the record as the line "count lastSec\n",
 * which parsing accepts only in that exact form.
 */
#include "cmd/service/recovery.h"

#include <charconv>

namespace sb::host {

Failures CountFailure(Failures prev, int64_t nowSec) {
  // A count starts fresh when there is no count yet, when over an hour has passed, or when the
  // clock went back: {2, 1000} at 4601 gives {1, 4601}.
  bool fresh = prev.count <= 0 || nowSec - prev.lastSec > kFailureResetSec || nowSec < prev.lastSec;
  return Failures{fresh ? 1 : prev.count + 1, nowSec};
}

std::chrono::seconds RecoveryDelay(int count) {
  if (count <= 1) return std::chrono::seconds(2);
  if (count == 2) return std::chrono::seconds(5);
  return std::chrono::seconds(30);
}

std::string EncodeFailures(const Failures& f) {
  return std::to_string(f.count) + " " + std::to_string(f.lastSec) + "\n";
}

std::optional<Failures> ParseFailures(std::string_view text) {
  Failures f;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto r = std::from_chars(p, end, f.count);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ' || f.count < 0) return std::nullopt;
  r = std::from_chars(r.ptr + 1, end, f.lastSec);
  if (r.ec != std::errc()) return std::nullopt;
  // Only a single line feed may follow the second number.
  if (r.ptr != end && !(r.ptr + 1 == end && *r.ptr == '\n')) return std::nullopt;
  return f;
}

}  // namespace sb::host
