/*
 * Keeps one Rail per path index. NoteSig gathers non-reset signals in the rail's soft list and
 * trips the rail once SoftTrips of them fall within WindowMs, while a reset trips it at once. Each
 * trip is also logged in trips_, which RecentTrips prunes and counts and noteBurst scans for
 * resets on several paths. A burst shortens those trips and leaves the paths in burst_ for
 * TakeBurst to hand out. Tripped and TrippedLeft compare trippedUntil with the caller's clock, and
 * Carry copies live trips from another breaker.
 */
#include "brain/breaker.h"

#include <algorithm>

namespace sb::brain {

Breaker::Breaker(BreakerConfig cfg, size_t paths) : cfg_(std::move(cfg)), rails_(paths) {}

bool Breaker::Tripped(int path, int64_t now) const {
  // A disabled breaker and an out-of-range path read as never tripped; a rail that never tripped
  // has trippedUntil 0, so it is free at any non-negative now.
  if (!cfg_.Enabled || path < 0 || size_t(path) >= rails_.size()) return false;
  return now < rails_[size_t(path)].trippedUntil;
}

int64_t Breaker::TrippedLeft(int path, int64_t now) const {
  if (!Tripped(path, now)) return 0;
  return rails_[size_t(path)].trippedUntil - now;
}

std::pair<bool, BlockSig> Breaker::NoteSig(int path, BlockSig sig, int64_t now) {
  if (!cfg_.Enabled || path < 0 || size_t(path) >= rails_.size()) return {false, sig};
  Rail& r = rails_[size_t(path)];
  // A None signal, a flow without a blocking sign, wipes the pending soft signals, so soft trips
  // must come without a clean flow between them.
  if (sig == BlockSig::None) {
    r.soft.clear();
    return {false, sig};
  }
  // A rail already tripped takes no new signal, so its cool-down is never extended here.
  if (Tripped(path, now)) return {false, sig};
  // Example with SoftTrips 2 and WindowMs 60000: a throttle at 0 is kept and one at 50000 makes
  // two, which trips; one at 70000 instead first drops the entry from 0 and waits again.
  if (sig != BlockSig::Reset) {
    std::erase_if(r.soft, [&](const TripEvent& e) { return now - e.at > cfg_.WindowMs; });
    r.soft.push_back(TripEvent{now, sig, path});
    if (int(r.soft.size()) < cfg_.SoftTrips) return {false, sig};
  }
  r.trippedAt = now;
  // Example: a Blackhole at 1000 keeps the rail out until 61000 with the default table.
  r.trippedUntil = now + cfg_.CooldownFor(sig);
  r.sig = sig;
  r.soft.clear();
  trips_.push_back(TripEvent{now, sig, path});
  std::erase_if(trips_, [&](const TripEvent& e) { return now - e.at > cfg_.WindowMs; });
  noteBurst(now);
  return {true, sig};
}

void Breaker::noteBurst(int64_t now) {
  burst_.clear();
  // burst_ is emptied first in every case, so TakeBurst only sees paths shortened by the latest
  // trip.
  if (cfg_.BurstRails < 2 || cfg_.BurstMs <= 0 || cfg_.BurstCooldownMs <= 0) return;
  std::vector<int> reset;
  for (const TripEvent& e : trips_) {
    // Collects the distinct paths with a reset trip within BurstMs; several resets on one path
    // count once.
    if (e.sig == BlockSig::Reset && now - e.at <= cfg_.BurstMs &&
        std::find(reset.begin(), reset.end(), e.path) == reset.end()) {
      reset.push_back(e.path);
    }
  }
  if (int(reset.size()) < cfg_.BurstRails) return;
  for (int p : reset) {
    Rail& r = rails_[size_t(p)];
    // Only rails still tripped, and tripped by a reset, are shortened.
    if (!Tripped(p, now) || r.sig != BlockSig::Reset) continue;
    // A rail shortened before is shortened again only when its new trip starts at least
    // BurstRepeatMs after the last shortened one.
    if (r.burstOnce && r.trippedAt - r.burstAt < cfg_.BurstRepeatMs) continue;
    // Example with defaults: a reset trip at 1000 would end at 91000; the burst cuts it to 11000,
    // and min never lengthens it.
    r.trippedUntil = std::min(r.trippedUntil, r.trippedAt + cfg_.BurstCooldownMs);
    r.burstAt = r.trippedAt;
    r.burstOnce = true;
    burst_.push_back(p);
  }
}

int Breaker::RecentTrips(int64_t now) {
  std::erase_if(trips_, [&](const TripEvent& e) { return now - e.at > cfg_.WindowMs; });
  return int(trips_.size());
}

std::vector<int> Breaker::TakeBurst() {
  std::vector<int> out;
  out.swap(burst_);
  return out;
}

void Breaker::Carry(const Breaker& from, const std::vector<bool>& excluded, int64_t now) {
  const size_t n = std::min(rails_.size(), from.rails_.size());
  for (size_t i = 0; i < n; i++) {
    if (i < excluded.size() && excluded[i]) continue;
    // Only the trip times and signature move over; soft signals and burst marks stay as they are
    // here. Paths beyond the end of excluded are not excluded.
    if (!from.Tripped(int(i), now) || Tripped(int(i), now)) continue;
    rails_[i].trippedAt = from.rails_[i].trippedAt;
    rails_[i].trippedUntil = from.rails_[i].trippedUntil;
    rails_[i].sig = from.rails_[i].sig;
  }
}

}  // namespace sb::brain
