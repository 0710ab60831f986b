// What the brain starts from: the catalogue's priors and the condensed
// memory of earlier runs. Filling and pruning the memory is the sweeps and
// memory work's; seeding reads it here.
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

struct PathMemory {
  double A = 0, B = 0;    // delivery belief: prior + evidence
  double FA = 0, FB = 0;  // first-byte belief
  bool Cut16 = false;
  double GoodputBps = 0;
  int64_t AtMs = 0;  // ms time of the last evidence
};

struct Memory {
  int V = 1;
  std::map<std::string, std::map<std::string, PathMemory>> Ctx;
};

}  // namespace sb::brain
