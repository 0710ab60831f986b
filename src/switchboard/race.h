// Racing a flow's paths: the first path is dialed at once, each next one
// after a stagger or as soon as every dial so far failed, and the brain's late
// white path once when the list runs out. The first session wins; dials still
// in flight are canceled and sessions that arrive after the win are closed.
//
// Everything here runs on the flow's strand: the race, its dial tasks and its
// stagger timer share it, so the race's state needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "switchboard/clock.h"
#include "switchboard/meter.h"
#include "wire/wire.h"

namespace sb::switchboard {

// One try of one path for one flow.
struct Attempt {
  std::string path;
  bool explore = false;
  Instant start;
  int64_t startMs = 0;
  int64_t readyMs = 0;  // the session was made (0: not yet)
  int64_t dialAt = 0;   // the last dial of the attempt started (0: not yet)
  std::shared_ptr<FlowMeter> m;
  bool condemned = false;  // the watch ended it for the path's sake
};

using DialFn = std::function<Task<Result<std::shared_ptr<wire::Session>>>(Ctx, Attempt&)>;

// What a race asks of its flow. (Not an aggregate: it is passed by value to
// a coroutine.)
struct RaceCalls {
  RaceCalls() = default;
  // A new attempt on `path`.
  std::function<std::shared_ptr<Attempt>(const std::string& path, bool explore)> attempt;
  // Dials the attempt's path; the race keeps the attempt alive meanwhile.
  DialFn dial;
  // The late white path for `list`, or empty; may append paths it passed over.
  std::function<std::string(std::vector<std::string>& list)> lateWhite;
  // A dial failed while the race was still open (a held handshake excepted).
  std::function<void(const Attempt& a, const Error& err)> dialFailed;
  // The brain's race note about the first path.
  std::function<void(const std::string& first, bool lost, int64_t startMs, int64_t now)> noteRace;
};

struct RaceEnd {
  RaceEnd() = default;
  RaceEnd(std::shared_ptr<wire::Session> s, std::shared_ptr<Attempt> at, Error e)
      : sess(std::move(s)), a(std::move(at)), err(std::move(e)) {}
  std::shared_ptr<wire::Session> sess;
  std::shared_ptr<Attempt> a;
  Error err;  // the context's error, or "no path connected"
};

struct RacePlan {
  RacePlan() = default;
  RacePlan(std::vector<std::string> l, int64_t stagger, bool exp, bool pin)
      : list(std::move(l)), staggerMs(stagger), explore(exp), pinned(pin) {}
  std::vector<std::string> list;  // in order; the late white path is appended
  int64_t staggerMs = 0;
  bool explore = false;  // the first path was chosen to learn
  bool pinned = false;   // only the pinned path: no late white path
};

// Runs on the caller's executor, which must be a strand (or one thread).
Task<RaceEnd> Race(Ctx ctx, std::shared_ptr<FlowClock> clock, RaceCalls calls, RacePlan& plan);

}  // namespace sb::switchboard
