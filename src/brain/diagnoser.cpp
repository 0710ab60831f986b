/*
 * Tracks, per path position, wire outcomes, parking and held dial failures, plus outcomes per
 * destination text. NoteWire parks paths that share a server name when they fail within
 * kFreezePairMs of each other. NoteDst quarantines a destination after failures on two distinct
 * paths and remembers when it last answered. Hold and Settle keep timed-out dials back while
 * aliveAt_, the latest moment any path was seen alive, lies before the dial began, and release
 * them once another path proves alive during them.
 */
#include "brain/diagnoser.h"

#include <algorithm>

namespace sb::brain {

// Paths with an empty server name join no group. Example: paths 0 and 2 share a name, so
// sameSNI_[0] is {2} and sameSNI_[2] is {0}; a path never lists itself.
Diagnoser::Diagnoser(const std::vector<PathInfo>& paths)
    : sameSNI_(paths.size()),
      lastWireFail_(paths.size(), 0),
      lastWireOK_(paths.size(), 0),
      parkedUntil_(paths.size(), 0),
      held_(paths.size()) {
  TextMap<std::vector<int>> bySNI;
  for (size_t i = 0; i < paths.size(); i++) {
    if (!paths[i].SNI.empty()) bySNI[paths[i].SNI].push_back(int(i));
  }
  for (auto& [sni, group] : bySNI) {
    for (int p : group) {
      for (int o : group) {
        if (o != p) sameSNI_[size_t(p)].push_back(o);
      }
    }
  }
}

void Diagnoser::NoteWire(int path, bool ok, int64_t now) {
  const size_t p = size_t(path);
  // A working wire ends parking and discards the path's held dials without counting them.
  if (ok) {
    lastWireOK_[p] = now;
    parkedUntil_[p] = 0;
    held_[p].clear();
    return;
  }
  lastWireFail_[p] = now;
  bool pair = false;
  // A lone failure only records its time; a failure of a same-name path within kFreezePairMs parks
  // both. Example: path 2 fails at 10000 and path 0 at 13000, so both park until 43000. A stored 0
  // means never failed.
  for (int o : sameSNI_[p]) {
    const int64_t f = lastWireFail_[size_t(o)];
    if (f != 0 && now - f <= kFreezePairMs) {
      parkedUntil_[size_t(o)] = now + kFreezeParkMs;
      pair = true;
    }
  }
  if (pair) parkedUntil_[p] = now + kFreezeParkMs;
}

void Diagnoser::NoteDst(std::string_view dst, int path, bool ok, int64_t now) {
  if (dst.empty()) return;
  // An answer forgets which paths failed toward the destination, so quarantine needs two fresh
  // path failures.
  if (ok) {
    if (auto it = dstFails_.find(dst); it != dstFails_.end()) dstFails_.erase(it);
    if (auto it = dstOK_.find(dst); it != dstOK_.end()) {
      it->second = now;
    } else {
      dstOK_.emplace(std::string(dst), now);
    }
    // Past kDstOKMax entries, answers older than kDstOKKeepMs go; if that is not enough, the whole
    // map is dropped.
    if (dstOK_.size() > kDstOKMax) {
      std::erase_if(dstOK_, [&](const auto& kv) { return now - kv.second > kDstOKKeepMs; });
      if (dstOK_.size() > kDstOKMax) dstOK_.clear();
    }
    return;
  }
  auto it = dstFails_.find(dst);
  if (it == dstFails_.end()) it = dstFails_.emplace(std::string(dst), std::unordered_set<int>{}).first;
  it->second.insert(path);
  // The set needs two distinct paths; repeated failures on one path stay a single entry.
  if (it->second.size() >= 2) {
    dstFails_.erase(it);
    dstQ_[std::string(dst)] = now + kDstQuarantineMs;
    // Ended quarantines are forgotten so the map stays small.
    if (dstQ_.size() > kDstOKMax) std::erase_if(dstQ_, [&](const auto& kv) { return kv.second <= now; });
  }
}

bool Diagnoser::Quarantined(std::string_view dst, int64_t now) const {
  auto it = dstQ_.find(dst);
  return it != dstQ_.end() && it->second > now;
}

int64_t Diagnoser::DstAnsweredAt(std::string_view dst) const {
  auto it = dstOK_.find(dst);
  return it == dstOK_.end() ? 0 : it->second;
}

bool Diagnoser::NetLooksDown(int64_t now, int need) const {
  int failed = 0;
  for (size_t i = 0; i < lastWireOK_.size(); i++) {
    // Any wire success within kNetWindowMs on any path answers no at once.
    if (lastWireOK_[i] != 0 && now - lastWireOK_[i] <= kNetWindowMs) return false;
    if (lastWireFail_[i] != 0 && now - lastWireFail_[i] <= kNetWindowMs) failed++;
  }
  return failed >= need;
}

Diagnoser::HoldResult Diagnoser::Hold(int64_t now, int path, const Receipt& r) {
  HoldResult out;
  std::vector<Receipt>& h = held_[size_t(path)];
  std::erase_if(h, [&](const Receipt& x) { return now - x.AtMs > kHeldMaxAgeMs; });
  const int64_t dialStart = now - r.DurMs;
  const int64_t ok = lastWireOK_[size_t(path)];
  // Held only when no path was seen alive since the dial began and this path's wire last worked at
  // most kHeldMaxAgeMs before that start.
  if (aliveAt_ < dialStart && ok != 0 && dialStart - ok <= kHeldMaxAgeMs) {
    // Past the limit the dial is not kept either: while nothing connects it
    // says nothing about the path.
    out.held = true;
    if (h.size() < kHeldMax) {
      Receipt kept = r;
      kept.AtMs = now;
      h.push_back(std::move(kept));
      out.kept = true;
    }
    return out;
  }
  // Otherwise every held dial of this path is released for counting alongside r.
  out.released.swap(h);
  return out;
}

std::vector<std::pair<int, Receipt>> Diagnoser::Settle(int64_t now, int path, const Receipt& r) {
  std::vector<std::pair<int, Receipt>> out;
  const int64_t start = now - r.DurMs;
  const int64_t readyAt = start + r.WireReadyMs;
  // The flow was alive at its first byte, else when its wire was ready; a delivered flow without a
  // gap of 1000 ms or more counts as alive until now.
  int64_t alive = r.FirstByte() ? start + r.FirstByteMs : readyAt;
  if (r.Delivered() && r.MaxGapMs < 1000) alive = now;
  aliveAt_ = std::max(aliveAt_, alive);
  for (size_t o = 0; o < held_.size(); o++) {
    if (int(o) == path || held_[o].empty()) continue;
    std::vector<Receipt>& h = held_[o];
    // stable_partition keeps the remaining dials in their order and puts the released ones after
    // them.
    auto keep = std::stable_partition(h.begin(), h.end(), [&](const Receipt& x) {
      const int64_t xs = x.AtMs - x.DurMs;
      // A held dial is released if it ended after this flow's wire was ready while this flow was
      // alive after the dial began, or if this wire came up within 1000 ms, at or after the dial
      // began, and the dial ended no more than 500 ms before this flow started.
      const bool release = (x.AtMs >= readyAt && alive >= xs) ||
                           (r.WireReadyMs < 1000 && x.AtMs + 500 >= start && readyAt >= xs);
      return !release;
    });
    for (auto it = keep; it != h.end(); ++it) out.emplace_back(int(o), std::move(*it));
    h.erase(keep, h.end());
  }
  return out;
}

}  // namespace sb::brain
