// The handshake gate: spaces TLS handshakes to one server name and holds
// back a change of fingerprint right after a failure, because bursts of new
// connections to one name and fingerprint switches are signals a censor uses.
//
// The service's wires share the default environment's gate (wire/env.h);
// tests build their own with a fake clock. All state is under one mutex,
// never held while sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "wire/env.h"
#include "wire/errors.h"
#include "wire/outcome.h"

namespace sb::wire {

class HsGate {
 public:
  struct Hooks {
    std::function<TimePoint()> now;       // the clock
    std::function<Duration()> jitter;     // uniform in [0, 1 s)
    // Waits until `t` or until `ctx` ends (then returns the context's error).
    std::function<Task<Error>(const Ctx& ctx, TimePoint t)> sleepUntil;
  };

  HsGate();
  explicit HsGate(Hooks hooks);

  // Reserves a start time for a paced handshake and waits for it.
  Task<Result<TimePoint>> reserve(const Ctx& ctx, const std::string& name, const std::string& fp);
  // The decision part of `reserve` (steps without the wait): the start time
  // now recorded in the slots, or kHandshakeHeld.
  Result<TimePoint> reserveSlot(const Ctx& ctx, const std::string& name, const std::string& fp);
  void cancel(const std::string& name, TimePoint start);
  // Marks a handshake's start; the gap in ms since the previous one (-1: none).
  int64_t begin(const std::string& name);
  // Records how a handshake ended; returns how it counts, or nothing for a
  // handshake its caller canceled (not recorded, not to be reported).
  std::optional<HandshakeEnd> done(const Ctx& ctx, const std::string& name, const std::string& fp, bool viaRelay,
                                   const Error& err);
  bool held(const std::string& name, const std::string& fp);
  // Raises the per-window limit of a name to n.
  void allow(const std::string& name, int n);
  // Forgets slots and failures (network change); raised limits stay.
  void forget();

  static constexpr Duration kWindow = std::chrono::seconds(60);
  static constexpr Duration kSpacing = std::chrono::seconds(1);
  static constexpr Duration kMaxWait = std::chrono::seconds(2);
  static constexpr Duration kLock = std::chrono::seconds(600);

 private:
  struct Name {
    TimePoint last{};
    std::vector<TimePoint> slots;
    TimePoint failAt{};
    std::string failFP;
    int limit = 0;
    int perWindow() const { return limit > 0 ? limit : 4; }
  };
  bool locked(const Name& n, const std::string& fp, TimePoint now) const;

  Hooks hooks_;
  std::mutex mu_;
  std::map<std::string, Name> names_;
};

// Where handshake reports go: a slot whose watcher may be replaced at any
// time from any thread while dials report through it.
class HandshakeWatch {
 public:
  // Installs (or, with an empty function, removes) the watcher.
  void set(HandshakeWatcher fn);
  // Calls the watcher, if any, on the calling thread.
  void report(const std::string& pathID, int64_t gapMs, HandshakeEnd end) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const HandshakeWatcher> fn_;
};

// "chrome" for an empty name, else the name lower-cased.
std::string NormalFingerprint(const std::string& fp);

}  // namespace sb::wire
