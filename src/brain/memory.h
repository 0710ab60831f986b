// What the brain starts from: the catalogue's priors and the condensed
// memory of earlier runs. Seeding reads the memory (brain.cpp); Remember
// fills it (memory.cpp). Writing it to a file is the switchboard's.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sb::brain {

// A starting belief from the catalogue.
struct Prior {
  double A = 0;
  double B = 0;
};

// network context (or kind) -> path id -> prior
using Priors = std::map<std::string, std::map<std::string, Prior>>;

// What was learned about one path on one network.
struct PathMemory {
  double A = 0, B = 0;    // delivery belief: prior + evidence
  double FA = 0, FB = 0;  // first-byte belief
  bool Cut16 = false;
  double GoodputBps = 0;
  int64_t AtMs = 0;  // ms time of the last evidence

  bool operator==(const PathMemory&) const = default;
};

struct Memory {
  static constexpr int64_t kKeepMs = 604800000;  // 7 days
  static constexpr size_t kNetworksKept = 16;

  int V = 1;
  // network context -> path id -> what was learned
  std::map<std::string, std::map<std::string, PathMemory>> Ctx;

  // Forgets entries older than kKeepMs and networks left empty, then keeps
  // the kNetworksKept networks whose newest entry is newest.
  void Prune(int64_t now);
};

}  // namespace sb::brain
