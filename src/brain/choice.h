// The brain's answer for one new flow.
#pragma once

#include <cstdint>
#include <string>

namespace sb::brain {

struct Choice {
  std::string Path;    // primary path; empty when no path is available
  std::string Escape;  // second path to race; may be empty
  bool Explore = false;  // the primary was chosen to learn, not because it leads
  std::string Extra;   // third path to race; may be empty
  std::string Why;     // "leader", "explore_floor", "speed_probe", "lag_probe",
                       // "thompson", "storm_probe", "spread", "spread_trial",
                       // "asleep", "sweep"
  int64_t StaggerMs = 0;   // delay before the next path of the race starts
  int64_t DeadlineMs = 0;  // first-byte deadline of the flow
};

}  // namespace sb::brain
