// The browser's stream priorities, as sent in the PRIORITY fields of a
// request's HEADERS frame: every stream depends exclusively on the latest
// still-open stream of the same or a more urgent class, with a weight that
// falls with the urgency. No I/O; the connection calls it on its strand.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "wire/http2/client.h"

namespace sb::wire::http2 {

// The urgency (0..7) of a request: from the first "priority" header whose
// comma-separated items hold "u=N" with N in 0..7; else 3.
int Urgency(const std::vector<Header>& headers);

struct PrioritySpec {
  int32_t dependency = 0;
  int weight = 16;  // 1..256
  bool exclusive = false;
};

class PriorityTree {
 public:
  // The priority fields for a new stream of urgency `u` (0..7).
  PrioritySpec next(int32_t id, int u) const;
  void opened(int32_t id, int u);
  void closed(int32_t id);

 private:
  std::array<std::vector<int32_t>, 8> open_;
};

}  // namespace sb::wire::http2
