// The brain's settings. Every field has the default that DefaultConfig()
// returns; the switchboard hands a copy to the brain at construction.
#pragma once

#include <cstdint>
#include <map>

#include "brain/receipt.h"

namespace sb::brain {

struct BreakerConfig {
  bool Enabled = true;
  int64_t WindowMs = 60000;  // window of soft signals and of the trip list
  int SoftTrips = 2;         // signals within the window that trip, for all but "reset"
  // Trip length by signature; a signature not listed trips for kDefaultCooldownMs.
  std::map<BlockSig, int64_t> Cooldown = {
      {BlockSig::Reset, 90000},
      {BlockSig::Blackhole, 60000},
      {BlockSig::Handshake, 45000},
      {BlockSig::Throttle, 30000},
  };
  int StormRails = 2;        // trips within the window that make a storm
  double StormExplore = 0.6; // exploration share during a storm
  bool StormFanout = true;   // race an extra path during a storm
  int64_t BurstMs = 5000;    // window of a reset burst
  int BurstRails = 3;        // distinct reset-tripped paths that make a burst; < 2: off
  int64_t BurstCooldownMs = 10000;
  int64_t BurstRepeatMs = 120000;

  static constexpr int64_t kDefaultCooldownMs = 30000;
  int64_t CooldownFor(BlockSig s) const;
};

struct Config {
  int64_t HalfLifeMs = 600000;
  double LeaderDelta = 0.15;
  int LeaderMinReceipts = 5;
  int64_t LeaderWindowMs = 900000;
  int LeaderStallStrikes = 2;
  double ExploreShare = 0.1;
  int64_t ExploreWindowMs = 60000;
  int64_t FloorMs = 600000;
  int64_t FirstByteCapMs = 3000;
  int64_t StaggerPadMs = 300;
  int64_t FirstByteDeadlineCapMs = 5000;
  BreakerConfig Breaker;
  int Spread = 0;
  double SlowBps = 131072;
  double FasterFactor = 3.0;
  double SpeedProbeShare = 0.3;
  int SpeedProbeMax = 4;
  int64_t GoodputFreshMs = 600000;
  int64_t LagMs = 300;
  double LagFactor = 2.0;
  int64_t LagGapMs = 250;
  int64_t DemoteHoldMs = 300000;
  int64_t MinLeadMs = 120000;
  int64_t SweepMs = 15000;
  int SweepMax = 8;
  bool SweepAlways = false;
};

Config DefaultConfig();

}  // namespace sb::brain
