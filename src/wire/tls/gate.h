// The handshake gate: spaces TLS handshakes to one server name and holds
// back a change of fingerprint right after a failure, because bursts of new
// connections to one name and fingerprint switches are signals a censor uses.
//
// One gate per process (HsGate::Process()); tests build their own with a
// fake clock. All state is under one mutex, never held while sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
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
  static HsGate& Process();

  // Reserves a start time for a paced handshake and waits for it.
  Task<Result<TimePoint>> reserve(const Ctx& ctx, const std::string& name, const std::string& fp);
  // The decision part of `reserve` (steps without the wait): the start time
  // now recorded in the slots, or kHandshakeHeld.
  Result<TimePoint> reserveSlot(const Ctx& ctx, const std::string& name, const std::string& fp);
  void cancel(const std::string& name, TimePoint start);
  // Marks a handshake's start; the gap in ms since the previous one (-1: none).
  int64_t begin(const std::string& name);
  // Records how a handshake ended and tells the watcher.
  void done(const Ctx& ctx, const std::string& pathID, const std::string& name, const std::string& fp, int64_t gap,
            bool viaRelay, const Error& err);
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

// The process-wide handshake watcher: (path ID, gap in ms, how it ended).
using HandshakeWatcher = std::function<void(const std::string& pathID, int64_t gapMs, HandshakeEnd end)>;
// Installs (or, with an empty function, removes) the watcher.
void WatchHandshakes(HandshakeWatcher fn);

// "chrome" for an empty name, else the name lower-cased.
std::string NormalFingerprint(const std::string& fp);

}  // namespace sb::wire
