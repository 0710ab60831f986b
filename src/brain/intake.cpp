// Intake of evidence: receipts and the reports the flow watch sends while a
// flow runs. Decides, receipt by receipt, whether a failure says something
// about the path, feeds the breaker, and keeps the watches on the leader
// that sweeps read.
#include <algorithm>

#include "brain/brain.h"
#include "core/format.h"

namespace sb::brain {

namespace {
constexpr int64_t kDstAnsweredKeepMs = 1800000;
// A path counts as answering when its last answer came no earlier than this before the failed flow
// started.
constexpr int64_t kPathAnsweredBeforeMs = 30000;
constexpr size_t kReportsKept = 8;

// Keeps the newest `keep` values: with keep 8 and 8 stored, the oldest is erased before the push.
void pushKeep(std::vector<int64_t>& v, int64_t x, size_t keep) {
  if (v.size() >= keep) v.erase(v.begin(), v.begin() + std::ptrdiff_t(v.size() - keep + 1));
  v.push_back(x);
}
}  // namespace

// Every drop is counted; it is journaled only when an action text is given.
void Brain::drop(int p, int64_t now, int64_t Drops::*reason, std::string_view act, std::string_view why) {
  dropped_++;
  drops_.*reason += 1;
  if (!act.empty()) journal(now, act, std::string(why), p);
}

bool Brain::netLooksDown(int64_t now) const {
  const auto awake = std::count(asleep_.begin(), asleep_.end(), false);
  // With fewer than two awake paths one recent wire failure is enough to call the network down;
  // otherwise two are needed.
  return diag_.NetLooksDown(now, awake < 2 ? 1 : 2);
}

bool Brain::NetLooksDown(int64_t now) const { return netLooksDown(now); }

void Brain::Observe(const Receipt& r) {
  const int p = find(r.Path);
  if (p < 0) return;
  const int64_t now = r.AtMs;
  // A flow during which the device slept 2000 ms or more is dropped before anything is recorded,
  // wire outcome included.
  if (r.SleptMs >= 2000) {
    drop(p, now, &Drops::Sleep, act::kDropSleep, "the device slept during the flow: not evidence against the path");
    return;
  }
  if (r.StartMs() < switchedAt_) {
    drop(p, now, &Drops::NetChange, act::kDropNetChange,
         "the network changed during the flow: not evidence for either network");
    return;
  }
  const bool ready = r.WireReadyMs >= 0;
  if (ready) noteBack(p, r.FirstByte(), now);
  // The wire outcome reaches the diagnoser before the net-down test, so this failure itself counts
  // toward it.
  diag_.NoteWire(p, ready, now);
  if (ready) {
    // A ready wire first releases held dials of other paths, each counted under its own path.
    for (auto& [o, held] : diag_.Settle(now, p, r)) count(o, now, held);
  }
  if (!ready && netLooksDown(now) && !seenUp(now)) {
    drop(p, now, &Drops::NetDown, act::kDropNetDown, "no path connects: not evidence against the path");
    return;
  }
  // A timed-out dial of 1000 ms or more may be held; released older dials of this path are counted
  // first, and r is counted only if it was not held.
  if (!ready && r.End == End::Timeout && r.DurMs >= 1000 && !seenUp(now)) {
    Diagnoser::HoldResult h = diag_.Hold(now, p, r);
    if (h.kept) journal(now, act::kHoldSilent, "its dial timed out and no path connected meanwhile: held", p);
    for (const Receipt& x : h.released) count(p, now, x);
    if (h.held) return;
  }
  count(p, now, r);
}

void Brain::count(int p, int64_t now, const Receipt& r) {
  PathState& s = S(p);
  const bool ready = r.WireReadyMs >= 0;
  // A ready wire with no first byte may be the destination's fault. In order: a quarantined
  // destination drops silently; otherwise the failure is recorded, which may quarantine it; a
  // refusal drops; a destination with no answer within kDstAnsweredKeepMs, on a path that answered
  // shortly before the flow, drops.
  if (ready && !r.FirstByte() && !r.Dst.empty()) {
    if (diag_.Quarantined(r.Dst, now)) {
      drop(p, now, &Drops::Dst, {}, {});
      return;
    }
    diag_.NoteDst(r.Dst, p, false, now);
    if (r.DstRefused) {
      drop(p, now, &Drops::Dst, act::kDropDst,
           "the node could not reach the destination and said so: not evidence against the path");
      return;
    }
    const int64_t dstOK = diag_.DstAnsweredAt(r.Dst);
    const bool dstAnswers = dstOK != 0 && now - dstOK <= kDstAnsweredKeepMs;
    if (!dstAnswers && s.AnsweredAt > 0 && s.AnsweredAt >= r.StartMs() - kPathAnsweredBeforeMs) {
      drop(p, now, &Drops::Dst, act::kDropDst,
           "a destination that never answered, on a path that answers: not evidence against the path");
      return;
    }
  } else if (r.FirstByte()) {
    // A first byte records the destination as answering; an empty destination is ignored by
    // NoteDst.
    diag_.NoteDst(r.Dst, p, true, now);
  }

  s.Observe(now, cfg_.HalfLifeMs, r);
  while (!s.recent.empty() && s.recent.front() < now - cfg_.LeaderWindowMs) s.recent.pop_front();
  measured(p, now);

  // A stall reported while the flow ran was given to the breaker then.
  if (r.StallNoted && r.Sig() == BlockSig::Throttle) return;
  const auto [trip, sig] = breaker_.Note(now, p, r);
  // A trip may also have completed a reset burst, whose shortened paths are handled right after.
  if (trip) {
    tripped(p, sig, now);
    burstBack(now);
  }
}

void Brain::tripped(int p, BlockSig sig, int64_t now) {
  // Tripping the leader demotes it, leaves no leader and marks the watch with a doubt at now.
  if (p == leader_) {
    demote(p, now);
    leader_ = -1;
    watch_.doubtAt = now;
    journal(now, act::kLeadTrip, "breaker: " + ToString(sig) + " on leader", p);
  } else {
    journal(now, act::kTrip, "breaker: " + ToString(sig), p);
  }
}

void Brain::burstBack(int64_t now) {
  for (int p : breaker_.TakeBurst()) {
    const int64_t at = demoted_[size_t(p)];
    // A demotion at most BurstMs old is undone, so the path's short burst cool-down is not
    // followed by a longer demotion.
    if (at != 0 && now - at <= cfg_.Breaker.BurstMs) demoted_[size_t(p)] = 0;
    journal(now, act::kTripBurst, "breaker: resets on several rails at once, one cause: short cooldown", p);
  }
}

int Brain::leaderReports(const std::vector<int64_t>& at) const {
  // Counts only reports after the last sweep and since the current leader took over.
  return int(std::count_if(at.begin(), at.end(), [&](int64_t t) { return t > sweptAt_ && t >= leaderSince_; }));
}

void Brain::NoteStall(std::string_view path, int64_t startMs, int64_t now) {
  const int p = find(path);
  if (p < 0 || startMs < switchedAt_) return;
  // stallRun grows even when the breaker is off; a throttle signal trips only after SoftTrips of
  // them within the window.
  S(p).stallRun++;
  if (const auto [trip, sig] = breaker_.NoteSig(p, BlockSig::Throttle, now); trip) tripped(p, sig, now);
}

void Brain::NoteSlow(std::string_view path, int64_t bytes, int64_t ms, int64_t startMs, int64_t now) {
  const int p = find(path);
  // Only flows on the leader started since it leads and since the last network switch count.
  if (p < 0 || p != leader_ || startMs < leaderSince_ || startMs < switchedAt_) return;
  pushKeep(watch_.slowAt, now, kReportsKept);
  const int c = leaderReports(watch_.slowAt);
  // Only the first and second reports are journaled; later ones are kept silently, up to
  // kReportsKept.
  if (c == 1 || c == 2) {
    journal(now, act::kHeld, Sprintf("%d KB in %d ms inside the site's records, flow %d of 2", bytes / 1024, ms, c), p);
  }
}

void Brain::NoteUnanswered(std::string_view path, int64_t startMs, int64_t now) {
  const int p = find(path);
  if (p < 0 || p != leader_ || startMs < leaderSince_ || startMs < switchedAt_) return;
  pushKeep(watch_.unheardAt, now, kReportsKept);
  const int c = leaderReports(watch_.unheardAt);
  if (c == 1 || c == 2) {
    journal(now, act::kUnanswered, Sprintf("a request unanswered for %d ms, flow %d of 2", 2000, c), p);
  }
}

void Brain::NoteQuiet(const Receipt& r) {
  if (find(r.Path) < 0) return;
  // A delivered flow resets the whole quiet watch, quietRuns included, so the next doubt waits the
  // shortest time again.
  if (r.Delivered()) {
    watch_.quietFrom = 0;
    watch_.quietFails = 0;
    watch_.quietRuns = 0;
    return;
  }
  // Failures without a blocking signature, or started before the switch, neither count nor reset.
  if (r.Sig() == BlockSig::None || r.StartMs() < switchedAt_) return;
  if (watch_.quietFails == 0) watch_.quietFrom = r.AtMs;
  watch_.quietFails++;
  // Each doubt in a row waits twice as long: 2, 4, 8, 16, then 32 minutes.
  const int64_t wait = int64_t(120000) << std::min(watch_.quietRuns, 4);
  // A doubt needs 6 failures with the first at least `wait` ago; afterwards the count restarts but
  // quietRuns stays, so the next doubt waits longer.
  if (watch_.quietFails >= 6 && r.AtMs - watch_.quietFrom >= wait) {
    watch_.doubtAt = r.AtMs;
    watch_.quietRuns++;
    journal(r.AtMs, act::kLeadQuiet,
            Sprintf("%d flows failed, none delivered for %d s", watch_.quietFails, (r.AtMs - watch_.quietFrom) / 1000), leader_);
    watch_.quietFrom = 0;
    watch_.quietFails = 0;
  }
}

void Brain::NoteRace(std::string_view path, bool lost, int64_t startMs, int64_t now) {
  const int p = find(path);
  if (p < 0 || p != leader_ || startMs < leaderSince_ || startMs < switchedAt_) return;
  // A won race clears both the loss count and the race doubt.
  if (!lost) {
    watch_.raceLost = 0;
    watch_.raceDoubt = 0;
    return;
  }
  watch_.raceLost++;
  // Only the second loss in a row sets raceDoubt; later losses do not move it.
  if (watch_.raceLost == 2) {
    watch_.raceDoubt = now;
    journal(now, act::kLeadRace, "lost 2 connect races in a row: its dials hang while another path's come up", p);
  }
}

void Brain::NoteHandshake(std::string_view path, int64_t gapMs, HandshakeEnd end, int64_t now) {
  const int p = find(path);
  if (p < 0) return;
  // Failed or timed-out handshakes while the network looks down are ignored; completed ones are
  // always counted.
  if (end != wire::HandshakeDone && netLooksDown(now) && !seenUp(now)) return;
  PathState& s = S(p);
  switch (end) {
    case wire::HandshakeDone: s.HsOK.Add(gapMs); break;
    case wire::HandshakeFailed: s.HsFail.Add(gapMs); break;
    case wire::HandshakeTimedOut: s.HsTimeout.Add(gapMs); break;
  }
}

void Brain::NoteConnEnd(std::string_view path, ConnEnd end, int64_t bytes, int64_t madeMs, int64_t sleptMs,
                        int64_t now) {
  const int p = find(path);
  if (p < 0 || sleptMs >= 2000 || madeMs < switchedAt_) return;
  // Only a connection we closed ourselves counts while the network looks down.
  if (end != wire::ConnClosed && netLooksDown(now) && !seenUp(now)) return;
  PathState& s = S(p);
  switch (end) {
    case wire::ConnClosed: s.ConnOurs.Add(bytes); break;
    case wire::ConnRemoteEnd: s.ConnFin.Add(bytes); break;
    case wire::ConnBroken: s.ConnReset.Add(bytes); break;
    case wire::ConnPingLost: s.ConnDead.Add(bytes); break;
  }
}

void Brain::NoteAnswered(std::string_view path, int64_t startMs, int64_t now) {
  const int p = find(path);
  if (p < 0 || startMs < switchedAt_) return;
  // max keeps the latest answer when reports arrive out of order.
  S(p).AnsweredAt = std::max(S(p).AnsweredAt, now);
  diag_.NoteAlive(now);
}

void Brain::NetworkUp(int64_t now) {
  upAt_ = now;
  upSeen_ = true;
}

bool Brain::Suspect(int64_t now) const {
  if (leader_ < 0) return false;
  const PathState& l = S(leader_);
  // A leader with fresh goodput at or above SlowBps is never suspect.
  if (l.FreshGoodput(now, cfg_.GoodputFreshMs) && l.GoodputBps >= cfg_.SlowBps) return false;
  const int64_t from = now - cfg_.GoodputFreshMs - 1;
  const auto n = std::count_if(watch_.slowAt.begin(), watch_.slowAt.end(),
                               [&](int64_t t) { return t > sweptAt_ && t > from && t >= leaderSince_; });
  // Suspect needs more than one slow report within GoodputFreshMs, after the last sweep and since
  // the leader took over.
  return n > 1;
}

}  // namespace sb::brain
