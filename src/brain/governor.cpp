/*
 * Keeps, per server name and per address, a sorted list of booked handshake start times. Acquire
 * prunes old entries, gathers candidate times from the booked ones, and books the earliest
 * candidate that both lists accept through fits. Release removes one booked time again. fits,
 * insertSorted and removeOne use binary search and depend on the lists staying sorted.
 */
#include "brain/governor.h"

#include <algorithm>

namespace sb::brain {

namespace {
// Static so PerSNI and PerIP can return a reference for unknown keys.
const std::vector<int64_t> kEmpty;

std::vector<int64_t>& listOf(TextMap<std::vector<int64_t>>& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), std::vector<int64_t>{}).first;
  return it->second;
}

void forgetEmpty(TextMap<std::vector<int64_t>>& m, std::string_view key) {
  if (auto it = m.find(key); it != m.end() && it->second.empty()) m.erase(it);
}
}  // namespace

bool Governor::fits(const std::vector<int64_t>& sorted, int64_t t, int max, int64_t window) {
  // A max below 1 sets no limit.
  if (max < 1) return true;
  const auto n = std::ptrdiff_t(sorted.size());
  const std::ptrdiff_t p = std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin();
  // The list with t inserted at p, read without copying it.
  auto at = [&](std::ptrdiff_t i) { return i < p ? sorted[size_t(i)] : i == p ? t : sorted[size_t(i - 1)]; };
  // Only runs of max + 1 entries that include t at position p can newly break the limit. Example:
  // sorted {0, 100}, t 200, max 2, window 400: p is 2, the run from i 0 spans 200 - 0 < 400, so t
  // is refused.
  for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(p - max, 0); i <= p && i + max <= n; i++) {
    if (at(i + max) - at(i) < window) return false;
  }
  return true;
}

void Governor::insertSorted(std::vector<int64_t>& sorted, int64_t t) {
  sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), t), t);
}

void Governor::removeOne(std::vector<int64_t>& sorted, int64_t t) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), t);
  if (it != sorted.end() && *it == t) sorted.erase(it);
}

int64_t Governor::Acquire(std::string_view sni, std::string_view ip, int64_t now) {
  const int64_t wide = std::max(SNIWinMs, IPWinMs);
  std::vector<int64_t>& byName = listOf(perSNI_, sni);
  std::vector<int64_t>& byAddr = listOf(perIP_, ip);
  for (std::vector<int64_t>* l : {&byName, &byAddr}) {
    // Drops times older than four widths of the wider window; booked times may lie in the future.
    l->erase(l->begin(), std::lower_bound(l->begin(), l->end(), now - 4 * wide));
  }

  // Candidates are now, each booked time, one ms after it, and each time plus each window, where a
  // window holding it ends; latest + wide is past every booked time by both windows.
  std::vector<int64_t> cand = {now};
  int64_t latest = now;
  for (const std::vector<int64_t>* l : {&byName, &byAddr}) {
    for (int64_t t : *l) {
      for (int64_t c : {t, t + 1, t + SNIWinMs, t + IPWinMs}) {
        if (c >= now) cand.push_back(c);
      }
      latest = std::max(latest, t);
    }
  }
  cand.push_back(latest + wide);
  std::sort(cand.begin(), cand.end());

  // The last candidate is the fallback if none of them fits.
  int64_t granted = cand.back();
  for (int64_t c : cand) {
    if (fits(byName, c, SNIMax, SNIWinMs) && fits(byAddr, c, IPMax, IPWinMs)) {
      granted = c;
      break;
    }
  }
  insertSorted(byName, granted);
  insertSorted(byAddr, granted);
  return granted;
}

void Governor::Release(std::string_view sni, std::string_view ip, int64_t start) {
  // Removes an exact match only; an unknown name, address or time changes nothing, and emptied
  // lists are dropped from the maps.
  if (auto it = perSNI_.find(sni); it != perSNI_.end()) removeOne(it->second, start);
  if (auto it = perIP_.find(ip); it != perIP_.end()) removeOne(it->second, start);
  forgetEmpty(perSNI_, sni);
  forgetEmpty(perIP_, ip);
}

const std::vector<int64_t>& Governor::PerSNI(std::string_view sni) const {
  auto it = perSNI_.find(sni);
  return it == perSNI_.end() ? kEmpty : it->second;
}

const std::vector<int64_t>& Governor::PerIP(std::string_view ip) const {
  auto it = perIP_.find(ip);
  return it == perIP_.end() ? kEmpty : it->second;
}

}  // namespace sb::brain
