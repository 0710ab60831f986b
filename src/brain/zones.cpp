// Restricted networks and zones.
//
// A restricted network is the allow-list regime: only approved domestic
// sites answer and every proxy server goes silent. The brain then learns in
// a separate context (the network's name + ":wl") where allow-listed paths
// are preferred, and returns to the plain context, whose learning was put
// aside intact, once silent paths get through again.
//
// A zone is the cellular regime in which ordinary foreign servers fail while
// special doors (domestic delivery doors, relays, bonds) still work. It is
// judged from direct probes (the verdict) and inferred from open paths
// failing; zone doors and relays are held back while the open internet
// works, and special paths take the back seat when it proved itself.
#include <algorithm>

#include "brain/brain.h"
#include "core/format.h"

namespace sb::brain {

namespace {
constexpr std::string_view kRestrictedSuffix = ":wl";
constexpr int64_t kSilentMs = 60000;           // a wire failure this recent makes a path silent
constexpr int64_t kProofWindowMs = 600000;     // quick answers that can prove the open internet
constexpr int64_t kFailWindowMs = 180000;      // open-path failures that infer a zone
constexpr int64_t kLeaderRecentMs = 10000;

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
}  // namespace

// ---- restricted networks ----

void Brain::EnterRestricted(int64_t now) {
  upAt_ = now;
  upSeen_ = true;
  if (Restricted()) return;
  std::vector<int> silent;
  for (size_t i = 0; i < paths_.size(); i++) {
    const int64_t fail = diag_.LastWireFail(int(i));
    if (fail != 0 && now - fail <= kSilentMs && diag_.LastWireOK(int(i)) < fail) silent.push_back(int(i));
  }
  enter(ctx_ + std::string(kRestrictedSuffix), now, act::kRestrictedOn,
        Sprintf("allow-listed sites answer, %d paths silent", silent.size()));
  zone_.silent = std::move(silent);  // enter started the zone state over: nothing is back yet
}

void Brain::noteBack(int p, bool firstByte, int64_t now) {
  if (!Restricted()) return;
  const bool wasSilent = contains(zone_.silent, p);
  // An allow-listed path delivering says nothing: it worked all along.
  if (!wasSilent && (paths_[size_t(p)].White || !firstByte)) return;
  if (!contains(zone_.back, p)) zone_.back.push_back(p);
  const size_t need = zone_.silent.size() == 1 ? 1 : 2;
  if (zone_.back.size() >= need) leaveRestricted(now);
}

void Brain::leaveRestricted(int64_t now) {
  const std::string wl = ctx_;
  const std::vector<int> back = zone_.back;
  enter(wl.substr(0, wl.size() - kRestrictedSuffix.size()), now, act::kRestrictedOff,
        Sprintf("%d paths get through again", back.size()));
  // Paths still blocked in the restricted context stay blocked here; the
  // ones that got through start clean.
  if (auto it = saved_.find(wl); it != saved_.end()) {
    std::vector<bool> excluded(paths_.size(), false);
    for (int p : back) excluded[size_t(p)] = true;
    breaker_.Carry(it->second.breaker, excluded, now);
  }
  const std::vector<int> av = available(now);
  if (leader_ >= 0 && contains(av, leader_)) return;
  std::vector<int> ready;
  for (int p : av) {
    if (contains(back, p)) ready.push_back(p);
  }
  const int best = bestBy(ready, -1, false, now).first;
  if (best >= 0) {
    setLeader(best, now, act::kLeadInit,
              "restriction over: the old leader is tripped, " + std::string(idOf(best)) + " got through");
  }
}

int Brain::silencedWhite(const std::vector<int>& list, int best, int64_t now) const {
  if (!Restricted() || best < 0 || paths_[size_t(best)].White) return -1;
  int found = -1;
  double score = 0;
  for (int p : list) {
    const PathInfo& info = paths_[size_t(p)];
    if (!info.White || offNet(info) || !breaker_.Tripped(p, now)) continue;
    // The trip says nothing against the path when no plain path got through
    // since it began either: it came during the general silence.
    const int64_t began = breaker_.RailOf(p).trippedAt;
    bool broken = false;
    for (size_t q = 0; q < paths_.size() && !broken; q++) {
      broken = !paths_[q].White && diag_.LastWireOK(int(q)) >= began && diag_.LastWireOK(int(q)) != 0;
    }
    if (broken) continue;
    const double m = S(p).Mean();
    if (found < 0 || m > score) {
      found = p;
      score = m;
    }
  }
  return found;
}

int Brain::bestWhite(const std::vector<int>& list, const std::vector<int>& excluded) const {
  int found = -1;
  double score = 0;
  for (int p : list) {
    const PathInfo& info = paths_[size_t(p)];
    if (!info.White || offNet(info) || contains(excluded, p)) continue;
    const double m = S(p).Mean();
    if (found < 0 || m > score) {
      found = p;
      score = m;
    }
  }
  return found;
}

int Brain::whiteEscape(const std::vector<int>& list, int64_t now) const {
  if (leader_ >= 0) {
    const PathState& l = S(leader_);
    if (l.AnsweredAt >= leaderSince_ && l.AnsweredAt != 0 && now - l.AnsweredAt <= kLeaderRecentMs) return -1;
  }
  return bestWhite(list, {});
}

std::string Brain::LateWhite(int64_t now, const std::vector<std::string>& list) {
  std::vector<int> tried;
  for (const std::string& id : list) {
    const int p = find(id);
    if (p < 0) continue;
    if (paths_[size_t(p)].White) return {};
    tried.push_back(p);
  }
  return std::string(idOf(bestWhite(available(now), tried)));
}

// ---- zones ----

Verdict Brain::FreshVerdict(int64_t now) const {
  return zone_.Fresh(now, Cellular());
}

bool Brain::relapsed(int64_t now) const { return zone_.Relapsed(now); }

int64_t Brain::openProof(int64_t now) const {
  if (relapsed(now)) return 0;
  // Two servers answering quickly prove that the open internet is
  // reachable; the proof is the latest of their quick answers.
  bool seen = false;
  int firstServer = 0;  // address key of the first server seen (-1 - path index when it has none)
  bool twoServers = false;
  int64_t proof = 0;
  for (size_t i = 0; i < paths_.size(); i++) {
    if (!kinds_[i].open || st_[i].Cut16) continue;
    const int server = paths_[i].IP.empty() ? -1 - int(i) : keys_[i].ip;
    for (int64_t t : st_[i].openAt) {
      if (now - t > kProofWindowMs || t > now || t <= zone_.relapseAt) continue;
      if (!seen) {
        seen = true;
        firstServer = server;
      }
      twoServers = twoServers || server != firstServer;
      proof = std::max(proof, t);
    }
  }
  return twoServers ? proof : 0;
}

Brain::Evidence Brain::inferZone(int64_t now) {
  const int64_t proof = openProof(now);
  const int64_t from = std::max(proof + 1, now - kFailWindowMs);
  int failed = 0;
  for (size_t i = 0; i < paths_.size(); i++) {
    if (!kinds_[i].open) continue;
    const int64_t fail = diag_.LastWireFail(int(i));
    if ((fail != 0 && fail >= from) || (proof == 0 && breaker_.Tripped(int(i), now))) failed++;
  }
  if (failed < 2) return {relapsed(now), proof};
  if (proof == 0) return {true, 0};
  zone_.relapseAt = now;
  journal(now, act::kZoneBack, "open paths failed after the open internet's proof", -1);
  return {true, proof};
}

Brain::Evidence Brain::zoneEvident(int64_t now) {
  if (Restricted()) return {true, 0};
  switch (FreshVerdict(now)) {
    case Verdict::Zone: return {true, 0};
    case Verdict::Open: return {false, zone_.verdictAt};
    case Verdict::Unknown: break;
  }
  return inferZone(now);
}

bool Brain::Zone(int64_t now) {
  const Evidence e = zoneEvident(now);
  if (e.zone) return true;
  if (e.openAt != 0) return false;
  return Cellular();
}

bool Brain::VKOpen(int64_t now) { return Cellular() || Zone(now); }

std::vector<bool> Brain::gated(int64_t now) {
  std::vector<bool> out;
  if (Cellular()) {
    if (!anyZoneDoor_ || Zone(now)) return out;
    out.assign(paths_.size(), false);
    for (size_t i = 0; i < paths_.size(); i++) out[i] = kinds_[i].zoneDoor;
    return out;
  }
  bool any = false;
  for (const Kind& k : kinds_) any = any || k.zoneDoor || k.relay || k.paid || k.bond;
  if (!any) return out;
  const bool zone = std::any_of(kinds_.begin(), kinds_.end(), [](const Kind& k) { return k.zoneDoor || k.relay; }) &&
                    Zone(now);
  out.assign(paths_.size(), false);
  for (size_t i = 0; i < paths_.size(); i++) {
    const Kind& k = kinds_[i];
    out[i] = ((k.zoneDoor || k.relay) && !zone) || ((k.paid || k.bond) && !k.relay);
  }
  return out;
}

bool Brain::backSeat(int p, int64_t now) const {
  return kinds_[size_t(p)].special && Cellular() && FreshVerdict(now) == Verdict::Open;
}

void Brain::stepBack(int64_t now) {
  if (leader_ < 0 || !backSeat(leader_, now)) return;
  const std::vector<int> av = available(now);
  const std::vector<int> fr = front(av, now);
  if (contains(fr, leader_)) return;
  int next = answeredNow(fr, now);
  if (next < 0) next = bestBy(fr, -1, false, now).first;
  if (next >= 0 && next != leader_) {
    setLeader(next, now, act::kLeadOpen, "the open internet proved itself: the paid door steps back");
  }
}

int Brain::bondLead(const std::vector<int>& list, int64_t now) {
  bool anyBond = false;
  for (int p : list) anyBond = anyBond || kinds_[size_t(p)].bond;
  if (!anyBond || !Cellular() || !Zone(now)) return -1;
  int found = -1;
  double score = 0;
  for (int p : list) {
    if (!kinds_[size_t(p)].bond || breaker_.Tripped(p, now) || isDemoted(p, now)) continue;
    const double m = S(p).Mean();
    if (found < 0 || m > score) {
      found = p;
      score = m;
    }
  }
  return found;
}

bool Brain::bondHolds(int64_t now) const {
  if (leader_ < 0 || !kinds_[size_t(leader_)].bond || slowLeader(now)) return false;
  return S(leader_).AnsweredAt >= watch_.askedAt || now - watch_.askedAt < kLeaderRecentMs;
}

// ---- zone probes ----

bool Brain::ZoneProbeDue(int64_t now, int64_t last) {
  if (!Cellular() || Restricted()) return false;
  int64_t interval = zone_.unclearRun < 2 ? 10000 : 60000;
  const Verdict v = FreshVerdict(now);
  if (v != Verdict::Unknown && v == zone_.probeLast) {
    if (v == Verdict::Open) {
      interval = inferZone(now).zone ? 60000 : 300000;
    } else {
      interval = openProof(now) != 0 ? 60000 : 120000;
    }
  }
  return now - last >= interval;
}

void Brain::NoteZoneProbe(bool whiteAnswer, int foreign, int64_t now) {
  // Without allow-listed sites answering, the network itself is down: the
  // probe says nothing about a zone.
  if (!whiteAnswer || !Cellular()) return;
  if (foreign == 1) {
    zone_.probeLast = Verdict::Unknown;
    zone_.probeRun = 0;
    zone_.unclearRun++;
    return;
  }
  const Verdict result = foreign <= 0 ? Verdict::Zone : Verdict::Open;
  zone_.unclearRun = 0;
  if (result == zone_.probeLast) {
    zone_.probeRun++;
  } else {
    zone_.probeLast = result;
    zone_.probeRun = 1;
  }
  const Verdict was = FreshVerdict(now);
  if (result != was && zone_.probeRun <= 1) return;
  zone_.verdict = result;
  zone_.verdictAt = now;
  if (result == was) return;
  journal(now, std::string(act::kZonePrefix) + ToString(result),
          Sprintf("asked directly: allow-listed sites answer, %d foreign; was %s", foreign, ToString(was)), -1);
  if (result == Verdict::Open) stepBack(now);
}

}  // namespace sb::brain
