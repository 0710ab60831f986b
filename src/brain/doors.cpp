/*
 * Classifies a path by exact or suffix matches on its Door and Rail labels, and names the zone
 * verdicts.
 */
#include "brain/doors.h"

#include <string_view>

namespace sb::brain {

namespace {
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

bool ZoneDoor(const PathInfo& p) { return p.Door == "ycdn" || endsWith(p.Door, "@zone"); }
bool PaidDoor(const PathInfo& p) { return p.Door == "cdnv" || endsWith(p.Door, "@paid"); }
bool RelayPath(const PathInfo& p) { return p.Rail == "vkturn"; }
bool BondPath(const PathInfo& p) { return p.Rail == "tesbond"; }
bool SpecialPath(const PathInfo& p) { return RelayPath(p) || PaidDoor(p) || BondPath(p); }
// Matching is exact and case-sensitive, so a label differing only in case falls into no kind.
bool OpenPath(const PathInfo& p) { return !p.White && !SpecialPath(p) && !ZoneDoor(p); }

std::string ToString(Verdict v) {
  switch (v) {
    case Verdict::Unknown: return "unknown";
    case Verdict::Zone: return "zone";
    case Verdict::Open: return "open";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

}  // namespace sb::brain
