// The handshake governor: spaces new TLS handshakes so that a burst of new
// flows does not look like a scan. At most SNIMax handshakes start within
// any SNIWinMs to one server name, and at most IPMax within any IPWinMs to
// one server address.
//
// The switchboard asks for a start slot before each handshake
// (`Acquire(name, address, now)` → ms time; a time in the future means
// waiting until then) and hands back a slot it did not use
// (`Release(name, address, slot)`). Granted slots age out by themselves.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "brain/diagnoser.h"

namespace sb::brain {

class Governor {
 public:
  int SNIMax = 2;
  int64_t SNIWinMs = 400;
  int IPMax = 4;
  int64_t IPWinMs = 1000;

  // The earliest start time at or after now that keeps both limits; it is
  // booked at once.
  int64_t Acquire(std::string_view sni, std::string_view ip, int64_t now);
  // Gives back a slot from Acquire that was not used (one occurrence of it).
  void Release(std::string_view sni, std::string_view ip, int64_t start);

  // Whether t, added to the sorted list, leaves no max + 1 consecutive times
  // (t among them) within less than `window`.
  static bool fits(const std::vector<int64_t>& sorted, int64_t t, int max, int64_t window);
  static void insertSorted(std::vector<int64_t>& sorted, int64_t t);
  static void removeOne(std::vector<int64_t>& sorted, int64_t t);

  // Booked slots, for views and tests; empty when none.
  const std::vector<int64_t>& PerSNI(std::string_view sni) const;
  const std::vector<int64_t>& PerIP(std::string_view ip) const;

 private:
  TextMap<std::vector<int64_t>> perSNI_, perIP_;
};

}  // namespace sb::brain
