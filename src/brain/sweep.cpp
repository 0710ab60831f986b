// Sweeps: when the leader is suspect enough, the same probe download is
// fetched over several paths at once. A clear winner becomes leader; a draw
// says the network itself is slow, and the next sweep waits longer.
#include <algorithm>
#include <cmath>

#include "brain/brain.h"
#include "core/format.h"

namespace sb::brain {

namespace {
constexpr int64_t kLeaderRecentMs = 10000;
constexpr int64_t kUnheardMs = 10000;
constexpr int64_t kEvenBackoffMs = 60000;  // after a draw: 60, 120, then 240 s
// callEven declares no draw in a sweep's first 3 s.
constexpr int64_t kEvenNotBeforeMs = 3000;
constexpr int64_t kEvenIdleLeaderMs = 6000;
// A rival path must be past this many bytes, or FasterFactor times the leader's bytes, to stop a
// draw.
constexpr int64_t kEvenMinBytes = 16384;
constexpr int64_t kPartialMinBytes = 16384;  // a cut probe still measures with this much
constexpr int64_t kPartialMinMs = 20000;     // in at least this long

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
}  // namespace

std::vector<std::string> Brain::SweepDue(int64_t now) {
  // While a sweep still has probes out, none starts. Nor does one start within SweepMs of the last
  // sweep.
  if (cfg_.SweepMs <= 0 || (sw_ && sw_->left > 0)) return {};
  if (sweptAt_ != 0 && now - sweptAt_ < cfg_.SweepMs) return {};

  const std::vector<int> av = available(now);
  const bool slow = slowLeader(now);
  const bool laggy = laggyLeader(now);
  const bool holdsBack = !slow && Suspect(now);

  bool doubt = false;
  if (watch_.doubtAt > sweptAt_) {
    // A doubt counts only if it was raised since the last sweep and the leader has not answered
    // within 10 s since it took the lead.
    doubt = leader_ < 0 || S(leader_).AnsweredAt < leaderSince_ || now - S(leader_).AnsweredAt > kLeaderRecentMs;
  }
  doubt = doubt || watch_.raceDoubt > sweptAt_;
  const auto unheard = std::count_if(watch_.unheardAt.begin(), watch_.unheardAt.end(), [&](int64_t t) {
    return t > sweptAt_ && t > now - kUnheardMs && t >= leaderSince_;
  });

  // After a draw on this network, the next sweep waits unless something new
  // is wrong with the leader.
  const bool currentDraw = sw_ && sw_->even && sw_->at >= switchedAt_;
  if (!doubt && !cfg_.SweepAlways && currentDraw) {
    // The shift is capped at 2, so the third draw in a row and every later one waits 240 s.
    const int64_t wait = kEvenBackoffMs << std::min(sw_->evens - 1, 2);
    if (now - sw_->at < wait) return {};
  }

  std::string why;
  std::vector<int> cand;
  auto allButLeader = [&] {
    for (int p : av) {
      if (p != leader_) cand.push_back(p);
    }
  };
  if (doubt) {
    why = "the leader is in doubt";
    allButLeader();
  } else if (unheard >= 2) {
    why = "the leader leaves requests unanswered";
    allButLeader();
  } else if (cfg_.SweepAlways) {
    why = "every sweep interval";
    allButLeader();
  } else if (slow || laggy || holdsBack) {
    why = holdsBack ? "the leader holds flows back" : slow ? "the leader is slow" : "the leader answers late";
    int measuredN = 0;
    for (int p : av) {
      if (p == leader_) continue;
      const PathState& s = S(p);
      const bool fresh = s.FreshGoodput(now, cfg_.GoodputFreshMs);
      // A slow leader gets probed against paths with no fresh goodput. A leader that holds flows
      // back also faces fresh paths that reach SlowBps. A laggy leader faces paths whose
      // Answer(...).second is under 3.
      const bool need = (holdsBack && fresh && s.GoodputBps >= cfg_.SlowBps) || ((slow || holdsBack) && !fresh) ||
                        (laggy && s.Answer(now, cfg_.GoodputFreshMs).second < 3);
      if (need) {
        cand.push_back(p);
      } else {
        measuredN++;
      }
    }
    // Enough paths are already measured. With SweepMax 3, six measured paths skip the sweep.
    if (cfg_.SweepMax > 0 && measuredN >= 2 * cfg_.SweepMax) return {};
  } else {
    return {};
  }
  if (cand.empty()) return {};

  // Unknown paths first, then by a draw of belief with a little diversity.
  std::vector<std::pair<int, double>> scored;
  scored.reserve(cand.size());
  for (int p : cand) scored.emplace_back(p, 0.85 * S(p).Sample(rng_) + 0.15 * differ(p, leader_) / 3.0);
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    // Paths with no evidence yet sort first. The stable sort keeps the candidate order among equal
    // scores.
    const bool na = S(a.first).LastEvidenceMs == 0, nb = S(b.first).LastEvidenceMs == 0;
    if (na != nb) return na;
    return a.second > b.second;
  });
  // The leader is added apart from the cut, so a sweep can probe SweepMax + 1 paths.
  if (cfg_.SweepMax > 0 && scored.size() > size_t(cfg_.SweepMax)) scored.resize(size_t(cfg_.SweepMax));
  std::vector<int> list;
  if (leader_ >= 0 && contains(av, leader_)) list.push_back(leader_);
  for (const auto& [p, score] : scored) list.push_back(p);

  sweptAt_ = now;
  SweepRun run;
  run.at = now;
  run.why = why;
  run.left = int(list.size());
  // The draw count carries over only from a draw on the current network. Any other run starts it
  // at 0.
  run.evens = currentDraw ? sw_->evens : 0;
  for (int p : list) run.start[p] = now;
  sw_ = std::move(run);
  journal(now, act::kSweep, Sprintf("%s: probing %d paths", why, list.size()), leader_);

  std::vector<std::string> out;
  out.reserve(list.size());
  for (int p : list) out.emplace_back(idOf(p));
  return out;
}

void Brain::Swept(std::string_view path, int64_t bytes, int64_t ms, bool whole, int64_t now) {
  const int p = find(path);
  // One report per probe: a second one must not count a probe twice.
  if (p < 0 || !sw_ || !sw_->Started(p) || sw_->Finished(p)) return;
  // A probe begun before a network switch records no goodput and counts as failed.
  const bool current = sw_->at >= switchedAt_;
  if (current && ms > 0 && (whole || (bytes >= kPartialMinBytes && ms >= kPartialMinMs))) {
    // 50000 bytes in 250 ms gives 200000 bytes per second. The time is floored at 20 ms. A cut
    // probe of 20000 bytes over 25 s still records goodput, but is filed as failed.
    S(p).AddGoodput(1000.0 * double(bytes) / double(std::max<int64_t>(ms, 20)), now);
  }
  if (current && whole) {
    sw_->done[p] = ms;
  } else {
    sw_->failed.insert(p);
  }
  sw_->left = std::max(0, sw_->left - 1);
  if (current) SweepVerdict(now);
}

void Brain::SweepProgress(std::string_view path, int64_t bytes) {
  const int p = find(path);
  if (p < 0 || !sw_ || sw_->decided || !sw_->Started(p)) return;
  // Only the latest byte count is kept. callEven compares these counts.
  sw_->got[p] = bytes;
}

void Brain::SweepVerdict(int64_t now) {
  if (!sw_ || sw_->decided) return;
  SweepRun& w = *sw_;
  if (w.at < switchedAt_) {
    w.decided = true;  // abandoned by a network switch
    return;
  }
  int quick = -1;
  int64_t quickMs = 0;
  for (const auto& [p, ms] : w.done) {
    // Demoted, tripped or asleep paths cannot win. Equal times go to the smaller ID, so the winner
    // does not depend on map order.
    if (isDemoted(p, now) || breaker_.Tripped(p, now) || asleep_[size_t(p)]) continue;
    if (quick < 0 || ms < quickMs || (ms == quickMs && paths_[size_t(p)].ID < paths_[size_t(quick)].ID)) {
      quick = p;
      quickMs = ms;
    }
  }
  if (quick < 0) {
    callEven(now);
    return;
  }
  if (quick == leader_) {
    w.decided = true;
    return;
  }
  // With FasterFactor 1.5, a 2000 ms winner sets a limit of 3000 ms. An 800 ms winner gets
  // max(1200, 1800), which is 1800 ms. A leader inside the limit keeps its place.
  const double limit = std::max(double(quickMs) * cfg_.FasterFactor, double(quickMs + 1000));
  std::string why;
  if (leader_ < 0) {
    why = Sprintf("probe in %d ms, no leader", quickMs);
  } else if (auto d = w.done.find(leader_); d != w.done.end()) {
    if (double(d->second) < limit) {
      w.decided = true;
      return;
    }
    why = Sprintf("probe in %d ms vs %d ms on %s", quickMs, d->second, idOf(leader_));
  } else if (w.failed.count(leader_) != 0) {
    why = Sprintf("probe in %d ms, failed on %s", quickMs, idOf(leader_));
  } else {
    auto s = w.start.find(leader_);
    const int64_t waited = now - (s != w.start.end() ? s->second : w.at);
    // The verdict stays open here, so a later report or call can settle it once the leader's wait
    // reaches the limit.
    if (double(waited) < limit) return;
    why = Sprintf("probe in %d ms, not in %d ms on %s", quickMs, waited, idOf(leader_));
  }

  w.decided = true;
  if (leader_ >= 0) {
    demote(leader_, now);
    // The leader's probe, if still running, and every other loser's probe that never finished, are
    // marked lost at this time.
    if (w.Started(leader_) && w.done.count(leader_) == 0) watch_.probeLost[leader_] = now;
  }
  for (const auto& [p, at] : w.start) {
    if (p != leader_ && p != quick && w.done.count(p) == 0) watch_.probeLost[p] = now;
  }
  if (quick != leader_) setLeader(quick, now, act::kLeadSweep, std::move(why));
}

void Brain::callEven(int64_t now) {
  SweepRun& w = *sw_;
  if (now - w.at < kEvenNotBeforeMs || !w.done.empty() || leader_ < 0 || w.failed.count(leader_) != 0) return;
  auto g = w.got.find(leader_);
  const int64_t b = g == w.got.end() ? 0 : g->second;
  // When the leader has received nothing, a draw needs 6 s to have passed and an answer from the
  // leader since the sweep began.
  if (b <= 0 && (now - w.at < kEvenIdleLeaderMs || S(leader_).AnsweredAt < w.at)) return;
  const double ahead = std::max(double(kEvenMinBytes), double(b) * cfg_.FasterFactor);
  for (const auto& [p, bytes] : w.got) {
    // If the leader has 20000 bytes and FasterFactor is 1.5, a rival at 31000 bytes beats the
    // 30000 threshold and there is no draw.
    if (p != leader_ && double(bytes) > ahead) return;
  }
  w.decided = true;
  w.even = true;
  // SweepDue reads this count for its backoff after a draw.
  w.evens++;
  journal(now, act::kSweepEven,
          Sprintf("no probe in after %d ms, %d bytes on the leader and no path %.0f times ahead: the network is "
                  "slow, not the leader",
                  now - w.at, b, cfg_.FasterFactor),
          leader_);
}

}  // namespace sb::brain
