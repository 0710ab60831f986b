// What the brain watches on the current network about its leader and about
// the network itself. It belongs to one network context: switching contexts
// starts it over (`watch = {}`). Paths are named by their position in the
// brain's path list.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace sb::brain {

struct NetWatch {
  // ms time a leader last came under doubt (tripped, unseated by stalls, or
  // a long run of failed flows); 0: never.
  int64_t doubtAt = 0;
  // The last 8 throttling reports on the leader (ms times).
  std::vector<int64_t> slowAt;
  // Races the leader lost in a row, and when it first came under doubt by
  // losing them (0: not in doubt).
  int raceLost = 0;
  int64_t raceDoubt = 0;
  // ms time the leader was last asked for a flow.
  int64_t askedAt = 0;
  // The last 8 unanswered-request reports on the leader (ms times).
  std::vector<int64_t> unheardAt;
  // Path → ms time it last lost a sweep probe.
  std::map<int, int64_t> probeLost;
  // The current run of flows that failed with nothing delivered: when it
  // began and how many; and how many such runs ended in doubt in a row.
  int64_t quietFrom = 0;
  int quietFails = 0;
  int quietRuns = 0;

  // ms time the path last lost a sweep probe; 0 if never.
  int64_t ProbeLost(int path) const {
    auto it = probeLost.find(path);
    return it == probeLost.end() ? 0 : it->second;
  }
};

}  // namespace sb::brain
