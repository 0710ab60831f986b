// The brain's decision log: every leader change, trip, dropped receipt and
// held dial is written here with a fixed act word and a reason, so that the
// story of a network can be read back.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace sb::brain {

// The act words.
namespace act {
inline constexpr std::string_view kLeadInit = "lead_init";
inline constexpr std::string_view kLeadSwitch = "lead_switch";
inline constexpr std::string_view kLeadSlow = "lead_slow";
inline constexpr std::string_view kLeadLag = "lead_lag";
inline constexpr std::string_view kLeadStall = "lead_stall";
inline constexpr std::string_view kLeadTrip = "lead_trip";
inline constexpr std::string_view kLeadQuiet = "lead_quiet";
inline constexpr std::string_view kLeadRace = "lead_race";
inline constexpr std::string_view kTrip = "trip";
inline constexpr std::string_view kTripBurst = "trip_burst";
inline constexpr std::string_view kDropSleep = "drop_sleep";
inline constexpr std::string_view kDropNetChange = "drop_netchange";
inline constexpr std::string_view kDropNetDown = "drop_netdown";
inline constexpr std::string_view kDropDst = "drop_dst";
inline constexpr std::string_view kHoldSilent = "hold_silent";
inline constexpr std::string_view kHeld = "held";
inline constexpr std::string_view kUnanswered = "unanswered";
inline constexpr std::string_view kSleep = "sleep";
inline constexpr std::string_view kCtxSwitch = "ctx_switch";
inline constexpr std::string_view kRestrictedOn = "restricted_on";
inline constexpr std::string_view kRestrictedOff = "restricted_off";
inline constexpr std::string_view kZoneBack = "zone_back";
inline constexpr std::string_view kZonePrefix = "zone_";  // + the verdict: "zone_zone", "zone_open"
inline constexpr std::string_view kLeadOpen = "lead_open";
inline constexpr std::string_view kLeadSweep = "lead_sweep";
inline constexpr std::string_view kSweep = "sweep";
inline constexpr std::string_view kSweepEven = "sweep_even";
}  // namespace act

struct Entry {
  int64_t AtMs = 0;
  std::string Act;
  std::string Why;
  std::string Path;
};

class Journal {
 public:
  static constexpr size_t kKept = 1000;

  explicit Journal(size_t keep = kKept) : keep_(keep) {}

  void Add(int64_t atMs, std::string_view act, std::string why, std::string_view path);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Oldest first.
  const std::deque<Entry>& Entries() const { return entries_; }
  // The entries with this act, oldest first.
  std::vector<Entry> WithAct(std::string_view act) const;
  // Entries written since a mark taken with Mark() (entries that were
  // dropped since are not returned).
  uint64_t Mark() const { return written_; }
  std::vector<Entry> Since(uint64_t mark) const;

 private:
  size_t keep_;
  uint64_t written_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace sb::brain
