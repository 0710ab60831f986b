// What the brain knows about the regime of the current network: the zone
// verdict from direct probes and the probe runs behind it, the last relapse
// of open paths, and, in a restricted context, which paths had gone silent
// and which got through since. It belongs to one network context: switching
// contexts starts it over (`zone = {}`). Paths are named by their position
// in the brain's path list.
#pragma once

#include <cstdint>
#include <vector>

#include "brain/doors.h"

namespace sb::brain {

struct ZoneState {
  static constexpr int64_t kVerdictFreshMs = 900000;
  static constexpr int64_t kRelapseHoldMs = 1800000;  // a relapse keeps the zone and forbids a proof

  // The stored verdict and when it was set.
  Verdict verdict = Verdict::Unknown;
  int64_t verdictAt = 0;
  // The last clear probe result and how many came in a row; unclear probes
  // in a row.
  Verdict probeLast = Verdict::Unknown;
  int probeRun = 0;
  int unclearRun = 0;
  // ms time open paths last failed after the open internet had proved
  // itself; 0 if never.
  int64_t relapseAt = 0;
  // Paths silent when the restricted context began.
  std::vector<int> silent;
  // Of those (or plain paths), the ones that got through since.
  std::vector<int> back;

  // The stored verdict while it is fresh: on a cellular network, at most
  // kVerdictFreshMs old. Unknown otherwise.
  Verdict Fresh(int64_t now, bool cellular) const {
    if (verdict == Verdict::Unknown || !cellular || now - verdictAt > kVerdictFreshMs) return Verdict::Unknown;
    return verdict;
  }
  // A relapse less than kRelapseHoldMs ago.
  bool Relapsed(int64_t now) const { return relapseAt != 0 && now - relapseAt < kRelapseHoldMs; }
};

}  // namespace sb::brain
