// Leader keeping and replacement: which paths are available, how paths
// compare (belief, goodput, answer time), and the review of the leader
// whenever a path is measured faster or quicker.
#include <algorithm>

#include "brain/brain.h"
#include "core/format.h"

namespace sb::brain {

// A stored time of 0 means the path was never demoted; otherwise the demotion lasts DemoteHoldMs
// from that time.
bool Brain::isDemoted(int p, int64_t now) const {
  const int64_t at = demoted_[size_t(p)];
  return at != 0 && now - at < cfg_.DemoteHoldMs;
}

// Clears the race and ask watch for the new leader and forgets its lost sweep probes, so doubt
// earned by an earlier leader does not carry over. The journal entry is filed under the new
// leader's index.
void Brain::setLeader(int p, int64_t now, std::string_view act, std::string why) {
  leader_ = p;
  leaderSince_ = now;
  watch_.raceLost = 0;
  watch_.raceDoubt = 0;
  watch_.askedAt = 0;
  watch_.probeLost.erase(p);
  journal(now, act, std::move(why), p);
}

// Three tiers. First it drops asleep, gated, parked and tripped paths; in a restricted network an
// allow-listed path is kept even when tripped. If that leaves nothing, parked and tripped paths
// come back. If that still leaves nothing, only asleep paths stay out, so the result is empty only
// when every path is asleep.
std::vector<int> Brain::available(int64_t now) {
  std::vector<int> out;
  out.reserve(paths_.size());
  const bool restricted = Restricted();
  const std::vector<bool> gate = gated(now);
  // An empty gate vector means no path is gated.
  auto isGated = [&](size_t i) { return !gate.empty() && gate[i]; };
  for (size_t i = 0; i < paths_.size(); i++) {
    const int p = int(i);
    if (asleep_[i] || isGated(i) || diag_.Parked(p, now)) continue;
    // In a restricted network an allow-listed path stays available while
    // tripped: its trip likely came from the general silence.
    if (breaker_.Tripped(p, now) && !(restricted && paths_[i].White)) continue;
    out.push_back(p);
  }
  if (out.empty()) {
    for (size_t i = 0; i < paths_.size(); i++) {
      if (!asleep_[i] && !isGated(i)) out.push_back(int(i));
    }
  }
  if (out.empty()) {
    for (size_t i = 0; i < paths_.size(); i++) {
      if (!asleep_[i]) out.push_back(int(i));
    }
  }
  return out;
}

// Drops back-seat and tripped paths. If that removes every path, or removes none, the list comes
// back unchanged.
std::vector<int> Brain::front(const std::vector<int>& list, int64_t now) const {
  std::vector<int> out;
  for (int p : list) {
    if (!backSeat(p, now) && !breaker_.Tripped(p, now)) out.push_back(p);
  }
  if (out.empty() || out.size() == list.size()) return list;
  return out;
}

// Returns the highest Mean, with the earlier path winning ties because the test is a strict
// greater-than. It returns (-1, 0) when nothing qualifies. With measuredOnly it calls isMeasured,
// which trims receipt history; that is why this method is not const.
std::pair<int, double> Brain::bestBy(const std::vector<int>& list, int excluded, bool measuredOnly, int64_t now) {
  int best = -1;
  double score = 0;
  for (int p : list) {
    if (p == excluded) continue;
    if (measuredOnly && !isMeasured(p, now)) continue;
    const double m = S(p).Mean();
    if (best < 0 || m > score) {
      best = p;
      score = m;
    }
  }
  return {best, score};
}

// Only paths that answered within the last 10 s count. Among those, a path with fresh answer
// statistics wins on the lowest median. If no path has fresh statistics, the one that answered
// most recently wins.
int Brain::answeredNow(const std::vector<int>& list, int64_t now) const {
  int withStats = -1, without = -1;
  int64_t bestMed = 0, bestAt = 0;
  for (int p : list) {
    const PathState& s = S(p);
    if (s.AnsweredAt == 0 || now - s.AnsweredAt > 10000) continue;
    const auto [med, n] = s.Answer(now, cfg_.GoodputFreshMs);
    if (n > 0) {
      if (withStats < 0 || med < bestMed) {
        withStats = p;
        bestMed = med;
      }
    } else if (without < 0 || s.AnsweredAt > bestAt) {
      without = p;
      bestAt = s.AnsweredAt;
    }
  }
  return withStats >= 0 ? withStats : without;
}

// Returns -1 as soon as any path is untripped, and also for an empty list. Otherwise it returns
// the path whose trip ends first.
int Brain::soonestFree(const std::vector<int>& list, int64_t now) const {
  int best = -1;
  for (int p : list) {
    if (!breaker_.Tripped(p, now)) return -1;
    if (best < 0 || breaker_.RailOf(p).trippedUntil < breaker_.RailOf(best).trippedUntil) best = p;
  }
  return best;
}

// Counts the keys (rail, server name, address) that differ, from 0 to 3; it is 0 when either path
// is missing.
int Brain::differ(int a, int b) const {
  if (a < 0 || b < 0) return 0;
  const Keys &x = keys_[size_t(a)], &y = keys_[size_t(b)];
  return int(x.rail != y.rail) + int(x.sni != y.sni) + int(x.ip != y.ip);
}

int Brain::bestEscape(const std::vector<int>& list, const std::vector<int>& excluded, int ref) const {
  int best = -1;
  double score = 0;
  for (int p : list) {
    if (paths_[size_t(p)].NotHTTP) continue;
    if (std::find(excluded.begin(), excluded.end(), p) != excluded.end()) continue;
    // Mostly belief, a little diversity: a path unlike the reference is less
    // likely to fail for the same reason.
    const double x = 0.85 * S(p).Mean() + 0.15 * differ(p, ref) / 3.0;
    if (best < 0 || x > score) {
      best = p;
      score = x;
    }
  }
  return best;
}

// Pops receipt times older than LeaderWindowMs from the path's recent deque; this is where that
// deque is trimmed. A path counts as measured with at least LeaderMinReceipts left.
bool Brain::isMeasured(int p, int64_t now) {
  std::deque<int64_t>& r = S(p).recent;
  while (!r.empty() && r.front() < now - cfg_.LeaderWindowMs) r.pop_front();
  return int(r.size()) >= cfg_.LeaderMinReceipts;
}

// Needs fresh goodput made of at least two samples and below SlowBps. A SlowBps of 0 or less turns
// the test off.
bool Brain::slowLeader(int64_t now) const {
  if (leader_ < 0 || cfg_.SlowBps <= 0) return false;
  const PathState& l = S(leader_);
  return l.FreshGoodput(now, cfg_.GoodputFreshMs) && l.goodN > 1 && l.GoodputBps < cfg_.SlowBps;
}

// Needs at least 5 fresh answers with a median above LagMs.
bool Brain::laggyLeader(int64_t now) const {
  if (leader_ < 0 || cfg_.LagMs <= 0) return false;
  const auto [med, n] = S(leader_).Answer(now, cfg_.GoodputFreshMs);
  return n >= 5 && med > cfg_.LagMs;
}

// Looser than the leader tests: a single fresh goodput sample below SlowBps is enough, and so are
// 3 answers with a median above LagMs.
bool Brain::knownPoor(int p, int64_t now) const {
  const PathState& s = S(p);
  if (cfg_.SlowBps > 0 && s.FreshGoodput(now, cfg_.GoodputFreshMs) && s.GoodputBps < cfg_.SlowBps) return true;
  if (cfg_.LagMs > 0) {
    const auto [med, n] = s.Answer(now, cfg_.GoodputFreshMs);
    if (n >= 3 && med > cfg_.LagMs) return true;
  }
  return false;
}

// True when the leader's rate is at least FasterFactor times p's. For example, with factor 2, a
// leader at 800 KB/s and p at 300 KB/s, 800 ≥ 600 holds.
bool Brain::muchSlower(int p, int64_t now) const {
  if (cfg_.FasterFactor <= 0 || leader_ < 0) return false;
  const PathState &s = S(p), &l = S(leader_);
  return s.FreshGoodput(now, cfg_.GoodputFreshMs) && l.FreshGoodput(now, cfg_.GoodputFreshMs) &&
         l.GoodputBps >= s.GoodputBps * cfg_.FasterFactor;
}

// Needs both the ratio and the absolute gap. For example, with LagFactor 2 and LagGapMs 100, p at
// 250 ms against a leader at 100 ms passes, since 250 ≥ 200 and 150 ≥ 100.
bool Brain::muchLaggier(int p, int64_t now) const {
  if (cfg_.LagFactor <= 0 || leader_ < 0) return false;
  const auto [pm, pn] = S(p).Answer(now, cfg_.GoodputFreshMs);
  const auto [lm, ln] = S(leader_).Answer(now, cfg_.GoodputFreshMs);
  return pn > 1 && ln > 1 && double(pm) >= double(lm) * cfg_.LagFactor && pm - lm >= cfg_.LagGapMs;
}

// Only runs while the leader is slow. The bar starts at FasterFactor times the leader's rate and
// rises to each accepted rate, so the fastest candidate wins, with a later path winning a tie. A
// candidate also needs little failing delivery evidence, or a delivery mean no more than
// LeaderDelta below the leader's.
Brain::Pick1 Brain::faster(const std::vector<int>& list, int64_t now) const {
  if (!slowLeader(now)) return {};
  const PathState& l = S(leader_);
  double threshold = cfg_.FasterFactor * l.GoodputBps;
  int found = -1;
  for (int p : list) {
    if (p == leader_ || isDemoted(p, now)) continue;
    const PathState& s = S(p);
    if (!s.FreshGoodput(now, cfg_.GoodputFreshMs) || s.GoodputBps < threshold) continue;
    if (!(s.evDelivB < 0.5 || s.DelivMean() >= l.DelivMean() - cfg_.LeaderDelta)) continue;
    found = p;
    threshold = s.GoodputBps;
  }
  if (found < 0) return {};
  return {found, Sprintf("goodput %.0f KB/s vs %.0f KB/s on %s", S(found).GoodputBps / 1024,
                         l.GoodputBps / 1024, idOf(leader_))};
}

// Needs more than 4 leader answers. A candidate needs at least 3 answers, a median at most the
// leader's divided by LagFactor, and a gap of at least LagGapMs. While the leader is slow, the
// candidate must also show fresh goodput of at least SlowBps. The lowest median wins.
Brain::Pick1 Brain::quicker(const std::vector<int>& list, int64_t now) const {
  if (cfg_.LagFactor <= 0 || leader_ < 0) return {};
  const PathState& l = S(leader_);
  const auto [m, ln] = l.Answer(now, cfg_.GoodputFreshMs);
  if (ln <= 4) return {};
  const bool slow = slowLeader(now);
  int found = -1;
  int64_t bestD = 0;
  for (int p : list) {
    if (p == leader_ || isDemoted(p, now) || muchSlower(p, now) || backSeat(p, now)) continue;
    const PathState& s = S(p);
    if (slow && !(s.FreshGoodput(now, cfg_.GoodputFreshMs) && s.GoodputBps >= cfg_.SlowBps)) continue;
    const auto [d, n] = s.Answer(now, cfg_.GoodputFreshMs);
    if (n < 3 || double(d) * cfg_.LagFactor > double(m) || m - d < cfg_.LagGapMs) continue;
    if (!(s.evDelivB < 0.5 || s.DelivMean() >= l.DelivMean() - cfg_.LeaderDelta)) continue;
    if (found < 0 || d < bestD) {
      found = p;
      bestD = d;
    }
  }
  if (found < 0) return {};
  return {found, Sprintf("answers in %d ms vs %d ms on %s", bestD, m, idOf(leader_))};
}

// Called after a goodput sample on p. It switches only when p is the very path that faster or
// quicker would choose. A faster path takes over at once. A quicker one waits until the leader has
// held MinLeadMs (or is unmeasured) and no bond holds the lead.
void Brain::measured(int p, int64_t now) {
  if (leader_ < 0 || p == leader_) return;
  const std::vector<int> av = available(now);
  if (Pick1 f = faster(av, now); f.path == p) {
    demote(leader_, now);
    setLeader(p, now, act::kLeadSlow, std::move(f.why));
    return;
  }
  if (Pick1 q = quicker(av, now); q.path == p) {
    const bool old = now - leaderSince_ >= cfg_.MinLeadMs || !isMeasured(leader_, now);
    if (old && !bondHolds(now)) {
      demote(leader_, now);
      setLeader(p, now, act::kLeadLag, std::move(q.why));
    }
  }
}

// Ignores unknown paths, transfers under 256 KiB, and transfers that started before switchedAt_.
// The duration is floored at 20 ms, so 1 MiB in 5 ms counts as 1048576×1000/20 ≈ 52 MB/s.
void Brain::NoteGoodput(std::string_view path, int64_t bytes, int64_t ms, int64_t startMs, int64_t now) {
  const int p = find(path);
  if (p < 0 || bytes < 262144 || startMs < switchedAt_) return;
  S(p).AddGoodput(1000.0 * double(bytes) / double(std::max<int64_t>(ms, 20)), now);
  measured(p, now);
}

}  // namespace sb::brain
