// The breaker takes a path out of service for a cool-down when its failures
// carry the signature of blocking: one reset at once, any other signature
// after BreakerConfig::SoftTrips signals within the window. Resets on
// several paths at once point to one local cause and cost a short cool-down.
// Paths are named by their position in the brain's path list.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "brain/config.h"
#include "brain/receipt.h"

namespace sb::brain {

class Breaker {
 public:
  struct TripEvent {
    int64_t at = 0;
    BlockSig sig = BlockSig::None;
    int path = -1;
  };
  struct Rail {
    int64_t trippedAt = 0;
    int64_t trippedUntil = 0;
    BlockSig sig = BlockSig::None;
    std::vector<TripEvent> soft;  // recent signals below the trip threshold
    int64_t burstAt = 0;          // trippedAt of the last shortening
    bool burstOnce = false;       // a shortening ever happened
  };

  Breaker(BreakerConfig cfg, size_t paths);

  // A blocking signal on a path; returns (tripped now, signature).
  std::pair<bool, BlockSig> NoteSig(int path, BlockSig sig, int64_t now);
  std::pair<bool, BlockSig> Note(int64_t now, int path, const Receipt& r) {
    return NoteSig(path, r.Sig(), now);
  }

  bool Enabled() const { return cfg_.Enabled; }
  bool Tripped(int path, int64_t now) const;
  // ms until the trip ends, 0 when not tripped.
  int64_t TrippedLeft(int path, int64_t now) const;
  const Rail& RailOf(int path) const { return rails_[size_t(path)]; }
  const BreakerConfig& Cfg() const { return cfg_; }

  // Trips within the window (older ones are dropped for good).
  int RecentTrips(int64_t now);
  // Paths whose trip the last burst shortened; the list is emptied.
  std::vector<int> TakeBurst();
  // Takes over trips of `from` that are live at now, for paths not excluded
  // and not tripped here.
  void Carry(const Breaker& from, const std::vector<bool>& excluded, int64_t now);

 private:
  void noteBurst(int64_t now);

  BreakerConfig cfg_;
  std::vector<Rail> rails_;
  std::vector<TripEvent> trips_;
  std::vector<int> burst_;
};

}  // namespace sb::brain
