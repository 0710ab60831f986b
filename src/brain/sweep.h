// One sweep: the same probe download fetched over several paths at once to
// judge the leader. Paths are named by their position in the brain's list.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace sb::brain {

struct SweepRun {
  int64_t at = 0;                 // ms time it began
  std::string why;                // reason
  std::map<int, int64_t> start;   // path → ms time its probe started
  std::map<int, int64_t> done;    // path → ms its whole download took
  std::set<int> failed;           // paths whose probe failed
  int left = 0;                   // probes still running
  bool decided = false;           // the sweep has a verdict
  std::map<int, int64_t> got;     // path → bytes received so far
  bool even = false;              // the verdict was a draw
  int evens = 0;                  // draws in a row on this network

  bool Started(int p) const { return start.count(p) != 0; }
  bool Finished(int p) const { return done.count(p) != 0 || failed.count(p) != 0; }
  bool Unfinished(int p) const { return Started(p) && !Finished(p); }
};

}  // namespace sb::brain
