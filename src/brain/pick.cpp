// Choosing the path of each new flow: keep or replace the leader, sometimes
// send the flow elsewhere to learn (floors, speed and lag probes, Thompson
// sampling) or to share the load (spreading), and name the paths to race.
#include <algorithm>

#include "brain/brain.h"
#include "core/format.h"

namespace sb::brain {

namespace {
constexpr int64_t kFloorAddrGapMs = 3000;  // one floor exploration per server address at a time
// An answer younger than this counts as recent when deciding whether to spread and which explore
// share to use in a storm.
constexpr int64_t kAnsweredRecentMs = 10000;

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
}  // namespace

// Keeps pickExplores_ equal to the number of explore picks still inside ExploreWindowMs.
void Brain::trimPicks(int64_t now) {
  while (!picks_.empty() && now - picks_.front().first > cfg_.ExploreWindowMs) {
    if (picks_.front().second) pickExplores_--;
    picks_.pop_front();
  }
}

// For example, 3 explores among 20 picks give 0.15; with no picks the rate is 0.
double Brain::exploreRate(int64_t now) {
  trimPicks(now);
  if (picks_.empty()) return 0;
  return double(pickExplores_) / double(picks_.size());
}

// A storm means the breaker is enabled and has recent trips on at least StormRails paths.
bool Brain::storm(int64_t now) {
  return breaker_.Enabled() && breaker_.RecentTrips(now) >= cfg_.Breaker.StormRails;
}

// Runs only with a slow or laggy leader. It looks for a path lacking the measurement that problem
// needs: fresh goodput when slow, 3 fresh answers when laggy. Each such path is scored with a
// Thompson draw plus diversity from the leader. Once at least SpeedProbeMax paths are already
// measured, the share falls back to ExploreShare.
Brain::Probe Brain::speedProbe(const std::vector<int>& list, int64_t now) {
  const bool slow = slowLeader(now);
  const bool lag = laggyLeader(now);
  if (!slow && !lag) return {};
  int best = -1;
  double bestScore = 0;
  int measuredN = 0;
  for (int c : list) {
    if (c == leader_ || inUnfinishedSweep(c)) continue;
    const PathState& s = S(c);
    const bool need = (slow && !s.FreshGoodput(now, cfg_.GoodputFreshMs)) ||
                      (lag && s.Answer(now, cfg_.GoodputFreshMs).second < 3);
    if (!need) {
      measuredN++;
      continue;
    }
    const double score = 0.85 * s.Sample(rng_) + 0.15 * differ(c, leader_) / 3.0;
    if (best < 0 || score > bestScore) {
      best = c;
      bestScore = score;
    }
  }
  if (best < 0) return {};
  double share = cfg_.SpeedProbeShare;
  if (cfg_.SpeedProbeMax > 0 && measuredN >= cfg_.SpeedProbeMax) share = cfg_.ExploreShare;
  return {best, share, slow ? "speed_probe" : "lag_probe"};
}

// A spread mate shares the leader's group and NotHTTP flag, and is not off the network. It may not
// be known poor unless the leader is too, and it may not be tripped, demoted or in an unfinished
// sweep. Callers check that leader_ is at least 0.
bool Brain::fit(int p, int64_t now) const {
  const PathInfo &info = paths_[size_t(p)], &lead = paths_[size_t(leader_)];
  if (p == leader_ || info.Group != lead.Group || info.NotHTTP != lead.NotHTTP || offNet(info)) return false;
  if (knownPoor(p, now) && !knownPoor(leader_, now)) return false;
  return !breaker_.Tripped(p, now) && !isDemoted(p, now) && !inUnfinishedSweep(p);
}

// Needs Spread of 2 or more and a leader in a named group that has answered since it took the lead
// and within 10 s. Mates must fit, be measured, have a Mean within LeaderDelta of the leader's,
// and be neither much slower nor much laggier. The best Spread−1 mates are kept, ordered by Mean.
Brain::Pick1 Brain::spread(const std::vector<int>& list, int64_t now) {
  if (cfg_.Spread < 2 || leader_ < 0 || paths_[size_t(leader_)].Group.empty()) return {};
  const PathState& l = S(leader_);
  if (l.AnsweredAt < leaderSince_ || now - l.AnsweredAt > kAnsweredRecentMs) return {};
  const double floor = l.Mean() - cfg_.LeaderDelta;
  std::vector<int> mates;
  for (int p : list) {
    if (fit(p, now) && isMeasured(p, now) && S(p).Mean() >= floor && !muchSlower(p, now) && !muchLaggier(p, now)) {
      mates.push_back(p);
    }
  }
  std::stable_sort(mates.begin(), mates.end(), [&](int a, int b) { return S(a).Mean() > S(b).Mean(); });
  const size_t want = size_t(cfg_.Spread - 1);
  if (mates.size() > want) mates.resize(want);
  // A recruit has no failing delivery or first-byte evidence and no stall run. It also needs
  // either evidence since its last trial or more than 10 s since that trial, so each recruit gets
  // one trial flow at a time.
  if (mates.size() < want) {
    // Too few proven mates: try one promising path of the group now and then.
    int recruit = -1;
    for (int p : list) {
      if (!fit(p, now) || contains(mates, p) || muchSlower(p, now) || muchLaggier(p, now)) continue;
      const PathState& s = S(p);
      if (s.evDelivB >= 0.5 || s.evFbB >= 0.5 || s.stallRun != 0) continue;
      const int64_t trial = trialAt_[size_t(p)];
      if (!(s.LastEvidenceMs >= trial || now - trial > 9999)) continue;
      if (recruit < 0 || s.Mean() > S(recruit).Mean()) recruit = p;
    }
    if (recruit >= 0) {
      trialAt_[size_t(recruit)] = now;
      return {recruit, "spread_trial"};
    }
  }
  if (mates.empty()) return {};
  spreadN_++;
  // The flows rotate among the mates and the leader. With two mates, spreadN_ of 1, 2, 3 gives k
  // of 1, 2, 0: first mate, second mate, then the leader.
  const size_t k = size_t(spreadN_ % (mates.size() + 1));
  if (k == 0) return {};
  return {mates[k - 1], "spread"};
}

// First keeps or replaces the leader. Then, in order, it tries a floor exploration, a speed or lag
// probe, a Thompson draw and spreading; the first that applies sets the flow's path. Last it names
// the race partners and records the pick.
Choice Brain::Pick(int64_t now, std::string_view /*dst*/, DstClass /*cls*/) {
  if (!started_) {
    // No floor exploration right at start.
    started_ = true;
    // Stamping every path with now keeps the floor gap from firing on the first pick.
    std::fill(lastPick_.begin(), lastPick_.end(), now);
  }
  const std::vector<int> av = available(now);
  if (av.empty()) {
    Choice none;
    none.Why = "asleep";
    return none;
  }

  // With no usable leader it chooses in this order: the path whose trip ends first if all are
  // tripped, then the bond lead, then a path answering now, then the allow-listed path silenced in
  // a restricted network, then the best by belief.
  if (leader_ < 0 || !contains(av, leader_)) {
    const std::vector<int> fr = front(av, now);
    Pick1 w;
    if (int x = soonestFree(av, now); x >= 0) {
      w = {x, "every path tripped: the earliest trip"};
    } else if (int y = bondLead(av, now); y >= 0) {
      w = {y, "zone on cellular: the bond carries CDNvideo and VK together"};
    } else if (int z = answeredNow(fr, now); z >= 0) {
      w = {z, "answers now"};
    } else {
      const int best = bestBy(fr, -1, false, now).first;
      if (int s = silencedWhite(av, best, now); s >= 0) {
        w = {s, "restricted network: the allow-listed path leads, its trip came in a silence no plain path broke"};
      } else {
        w = {best, "start: best by prior/memory"};
      }
    }
    if (w.path >= 0 && w.path != leader_) setLeader(w.path, now, act::kLeadInit, std::move(w.why));
  } else {
    // A switch by belief is allowed once the leader has held MinLeadMs, or MinLeadMs is off, or
    // the leader is not measured, provided no bond holds the lead.
    const bool maySwitch =
        (now - leaderSince_ >= cfg_.MinLeadMs || cfg_.MinLeadMs <= 0 || !isMeasured(leader_, now)) &&
        !bondHolds(now);
    const auto [c, score] = bestBy(av, leader_, true, now);
    const double lm = S(leader_).Mean();
    // The measured challenger must beat the leader by LeaderDelta; with a leader at 0.60 and a
    // delta of 0.05 it needs 0.65.
    if (maySwitch && c >= 0 && score >= lm + cfg_.LeaderDelta && !muchSlower(c, now) && !muchLaggier(c, now) &&
        !isDemoted(c, now)) {
      const std::string why = Sprintf("posterior %.2f vs %.2f of %s", score, lm, idOf(leader_));
      setLeader(c, now, act::kLeadSwitch, why);
    } else if (S(leader_).stallRun < cfg_.LeaderStallStrikes) {
      if (Pick1 f = faster(av, now); f.path >= 0) {
        demote(leader_, now);
        setLeader(f.path, now, act::kLeadSlow, std::move(f.why));
      } else if (maySwitch) {
        if (Pick1 q = quicker(av, now); q.path >= 0) {
          demote(leader_, now);
          setLeader(q.path, now, act::kLeadLag, std::move(q.why));
        }
      }
    } else if (int b = bestBy(av, leader_, false, now).first; b >= 0) {
      const int old = leader_;
      const std::string why = Sprintf("%d consecutive stalls on %s", S(old).stallRun, idOf(old));
      setLeader(b, now, act::kLeadStall, why);
      watch_.doubtAt = now;
      S(old).stallRun = 0;
      demote(old, now);
    }
  }

  // The flow's path: the leader unless the brain learns or spreads.
  int chosen = leader_;
  std::string why = "leader";
  bool explore = false;

  for (int p : av) {
    if (p == leader_) continue;
    const PathInfo& info = paths_[size_t(p)];
    // Each available non-leader path gets a flow at least every FloorMs, or every 6×FloorMs if it
    // is off the network or in the back seat. Only one such flow per server address goes out per 3
    // s, and the first qualifying path in the available order wins.
    const int64_t floor = (offNet(info) || backSeat(p, now)) ? 6 * cfg_.FloorMs : cfg_.FloorMs;
    if (now - lastPick_[size_t(p)] < floor) continue;
    const std::string& addr = info.IP.empty() ? info.ID : info.IP;
    auto f = floorAt_.find(addr);
    if (f != floorAt_.end() && now - f->second < kFloorAddrGapMs) continue;
    chosen = p;
    why = "explore_floor";
    explore = true;
    floorAt_.insert_or_assign(addr, now);
    break;
  }

  if (!explore) {
    // A probe is sent only while its share is above the current explore rate.
    if (Probe sp = speedProbe(av, now); sp.path >= 0 && sp.share > exploreRate(now)) {
      chosen = sp.path;
      why = sp.why;
      explore = true;
    }
  }

  const bool isStorm = storm(now);
  if (!explore) {
    // In a storm the StormExplore share applies, unless the leader has answered since it took the
    // lead and within 10 s.
    double share = cfg_.ExploreShare;
    if (isStorm) {
      const PathState* l = leader_ >= 0 ? &S(leader_) : nullptr;
      if (!l || l->AnsweredAt < leaderSince_ || now - l->AnsweredAt > kAnsweredRecentMs) {
        share = cfg_.Breaker.StormExplore;
      }
    }
    if (share > exploreRate(now)) {
      bool leaderFine = false;
      if (leader_ >= 0) {
        const PathState& l = S(leader_);
        // The leader counts as fine when it answered since it was last asked, or was asked within
        // 10 s, and is neither slow nor laggy. Only then are known-poor paths left out of the
        // draw.
        leaderFine = (l.AnsweredAt >= watch_.askedAt || now - watch_.askedAt <= 9999) && !slowLeader(now) && !laggyLeader(now);
      }
      int best = -1;
      double bestDraw = 0;
      for (int p : av) {
        // The leader takes part in the draw; if it wins, the flow stays on the leader and counts
        // as no explore.
        if (p != leader_ && (inUnfinishedSweep(p) || (leaderFine && knownPoor(p, now)))) continue;
        const double d = S(p).Sample(rng_);
        if (best < 0 || d > bestDraw) {
          best = p;
          bestDraw = d;
        }
      }
      if (best >= 0 && best != leader_) {
        chosen = best;
        why = isStorm ? "storm_probe" : "thompson";
        explore = true;
      }
    }
  }

  // Spreading is skipped during a storm and when the pick already explores.
  if (!explore && !isStorm) {
    if (Pick1 s = spread(av, now); s.path >= 0) {
      chosen = s.path;
      why = std::move(s.why);
    }
  }

  // Race partners.
  const int escape = bestEscape(av, {chosen}, chosen);
  int extra = -1;
  if (isStorm && cfg_.Breaker.StormFanout) extra = bestEscape(av, {chosen, escape}, chosen);
  if (extra < 0 && !paths_[size_t(chosen)].White && !(escape >= 0 && paths_[size_t(escape)].White)) {
    extra = whiteEscape(av, now);
  }

  lastPick_[size_t(chosen)] = now;
  // askedAt moves forward only if the leader has answered since the previous ask, so it keeps the
  // time of the first unanswered ask.
  if (chosen == leader_ && S(leader_).AnsweredAt >= watch_.askedAt) watch_.askedAt = now;
  picks_.emplace_back(now, explore);
  if (explore) pickExplores_++;
  trimPicks(now);

  // Pinned fills in the timings and Path; Explore and Why are then replaced.
  Choice c = Pinned(idOf(chosen));
  c.Escape = std::string(idOf(escape));
  c.Extra = std::string(idOf(extra));
  c.Explore = explore;
  c.Why = std::move(why);
  return c;
}

// The stagger is min(FirstByteCapMs, p90+pad) and the deadline is max(1500, 3×p90+pad), then
// capped. For example, the default p90 of 1200 with a pad of 300 gives a stagger of min(cap, 1500)
// and a deadline of 3900. An unknown path gets a default Choice.
Choice Brain::Pinned(std::string_view path) const {
  Choice c;
  const int p = find(path);
  if (p < 0) return c;
  const int64_t p90 = S(p).P90FirstByteMs();
  c.Path = paths_[size_t(p)].ID;
  c.StaggerMs = std::min(cfg_.FirstByteCapMs, p90 + cfg_.StaggerPadMs);
  c.DeadlineMs = std::max<int64_t>(1500, 3 * p90 + cfg_.StaggerPadMs);
  if (cfg_.FirstByteDeadlineCapMs >= 1 && cfg_.FirstByteDeadlineCapMs < c.DeadlineMs) {
    c.DeadlineMs = cfg_.FirstByteDeadlineCapMs;
  }
  c.Explore = true;
  c.Why = "sweep";
  return c;
}

std::string Brain::Escape(int64_t now, const std::vector<std::string>& tried) {
  std::vector<int> excluded;
  for (const std::string& id : tried) {
    if (int p = find(id); p >= 0) excluded.push_back(p);
  }
  // The first tried path is the reference for diversity, and every tried path is excluded.
  const int ref = tried.empty() ? -1 : find(tried.front());
  return std::string(idOf(bestEscape(available(now), excluded, ref)));
}

// Puts the leader first if it is available, then the other available paths with those not marked
// NotHTTP first and by Mean within each group. After them it appends every path left out of the
// available list that is neither asleep nor gated, such as tripped or parked ones.
std::vector<std::string> Brain::UDPOrder(int64_t now) {
  const std::vector<int> av = available(now);
  std::vector<int> order;
  order.reserve(paths_.size());
  const bool leaderIn = leader_ >= 0 && contains(av, leader_);
  if (leaderIn) order.push_back(leader_);
  std::vector<int> rest;
  for (int p : av) {
    if (p != leader_) rest.push_back(p);
  }
  std::stable_sort(rest.begin(), rest.end(), [&](int a, int b) {
    const bool wa = !paths_[size_t(a)].NotHTTP, wb = !paths_[size_t(b)].NotHTTP;
    if (wa != wb) return wa;
    return S(a).Mean() > S(b).Mean();
  });
  order.insert(order.end(), rest.begin(), rest.end());
  std::vector<bool> listed(paths_.size(), false);
  for (int p : order) listed[size_t(p)] = true;
  const std::vector<bool> gate = gated(now);
  for (size_t i = 0; i < paths_.size(); i++) {
    if (listed[i] || asleep_[i] || (!gate.empty() && gate[i])) continue;
    order.push_back(int(i));
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (int p : order) out.emplace_back(idOf(p));
  return out;
}

}  // namespace sb::brain
