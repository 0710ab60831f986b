// Russian direct routing: which destinations go straight out of the physical
// interface when it is switched on, and how a failed direct dial is
// remembered so the host goes over the paths for a while.
//
// These are pure rules; the switchboard supplies its configuration and its
// `ruFailed` table (read and written under its own mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <map>

#include "core/time.h"

namespace sb::switchboard {

// Additional test for names sent directly (platform direct table, network
// suffixes); receives the normalised name.
using DirectNameFn = std::function<bool(const std::string& name)>;
// Normalised host → wall-clock ms until which it goes over the paths.
using RuFailedMap = std::map<std::string, int64_t>;
// Looks a normalised host up in `ruFailed` (the caller takes its lock).
using RuFailedLookup = std::function<std::optional<int64_t>(const std::string& host)>;

inline constexpr std::chrono::seconds kRuRetryDefault{600};
inline constexpr std::chrono::seconds kRuDialCap{3};

// Whether `host` is tried directly first:
//   - never unless `on` (the RuDirect setting);
//   - an IP literal when it lies in Russian address space; a name when it is
//     a Russian name or `directName` (if set) accepts it;
//   - never a host equal to one of `probeHosts` (probes measure paths);
//   - not while `failedUntil` gives a time after `nowMs`.
bool ruDirect(std::string_view host, bool on, const DirectNameFn& directName,
              std::span<const std::string> probeHosts, const RuFailedLookup& failedUntil,
              int64_t nowMs);

// The same with the switchboard's table (call under its lock).
bool ruDirect(std::string_view host, bool on, const DirectNameFn& directName,
              std::span<const std::string> probeHosts, const RuFailedMap& ruFailed, int64_t nowMs);

// Remembers a failed direct dial (call under the switchboard's lock): drops
// every entry whose time has passed, then sends `host` over the paths until
// nowMs + ruRetryAfter(retryAfter).
void ruFail(RuFailedMap& ruFailed, std::string_view host, int64_t nowMs, Duration retryAfter);

// RuRetryAfter with its default: 600 s when 0 or less.
Duration ruRetryAfter(Duration configured);
// RuDialTimeout with its default: the smaller of DialTimeout and 3 s when 0 or less.
Duration ruDialTimeout(Duration configured, Duration dialTimeout);

}  // namespace sb::switchboard
