/*
 * Decides whether a host is dialled straight out when Russian direct routing is on, and keeps the
 * table of hosts whose direct dial failed. The main ruDirect lowers the host, drops one trailing
 * dot and canonicalises IP literals, then applies the address or name test, the probe-host
 * exclusion and the failure lookup in that order. The map overload only wraps the table in a
 * lookup. ruFail prunes expired entries and stores a new expiry built from ruRetryAfter.
 */
#include "switchboard/direct/ru_direct.h"

#include <algorithm>

#include "switchboard/direct/host.h"
#include "switchboard/direct/ru_names.h"
#include "switchboard/direct/ru_ranges.h"

namespace sb::switchboard {

bool ruDirect(std::string_view host, bool on, const DirectNameFn& directName,
              std::span<const std::string> probeHosts, const RuFailedLookup& failedUntil,
              int64_t nowMs) {
  if (!on) return false;
  std::string h = lowerASCII(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  // An IP literal is judged only by its address space; directName is never asked. `h` becomes the
  // canonical address text, so probe comparison and the failure lookup use that form.
  if (auto ip = canonicalIP(h)) {
    if (!isRuIP(std::string_view(*ip))) return false;
    h = std::move(*ip);
  } else if (!isRuName(h) && !(directName && directName(h))) {
    return false;
  }
  for (const std::string& probe : probeHosts) {
    if (normalizeHost(probe) == h) return false;
  }
  // An entry blocks only while its time is strictly after nowMs, so an entry equal to nowMs no
  // longer counts; ruFail drops exactly those entries (<= nowMs).
  if (failedUntil) {
    if (auto until = failedUntil(h); until && *until > nowMs) return false;
  }
  return true;
}

bool ruDirect(std::string_view host, bool on, const DirectNameFn& directName,
              std::span<const std::string> probeHosts, const RuFailedMap& ruFailed, int64_t nowMs) {
  return ruDirect(host, on, directName, probeHosts,
                  [&ruFailed](const std::string& h) -> std::optional<int64_t> {
                    auto it = ruFailed.find(h);
                    if (it == ruFailed.end()) return std::nullopt;
                    return it->second;
                  },
                  nowMs);
}

void ruFail(RuFailedMap& ruFailed, std::string_view host, int64_t nowMs, Duration retryAfter) {
  // Expired entries are dropped on each failure, so the table does not keep hosts whose wait is
  // over.
  std::erase_if(ruFailed, [nowMs](const auto& kv) { return kv.second <= nowMs; });
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ruRetryAfter(retryAfter));
  // Example: nowMs 1000 with retryAfter 0 gives the 600 s default, so the stored time is 1000 +
  // 600000 = 601000.
  ruFailed[normalizeHost(host)] = nowMs + ms.count();
}

Duration ruRetryAfter(Duration configured) {
  return configured > Duration::zero() ? configured : Duration(kRuRetryDefault);
}

// Example: with configured 0, a DialTimeout of 10 s gives 3 s and one of 2 s gives 2 s; any
// positive configured value wins.
Duration ruDialTimeout(Duration configured, Duration dialTimeout) {
  if (configured > Duration::zero()) return configured;
  return std::min<Duration>(dialTimeout, kRuDialCap);
}

}  // namespace sb::switchboard
