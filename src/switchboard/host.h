// What a flow asks of the switchboard that runs it: the brain (behind the
// switchboard's lock), the wires and their byte counts, the network epoch,
// the counters, the settings and the clock. Every call may come from any
// flow's strand at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brain/choice.h"
#include "brain/receipt.h"
#include "core/context.h"
#include "switchboard/clock.h"
#include "switchboard/config.h"
#include "switchboard/meter.h"
#include "wire/wire.h"

namespace sb::switchboard {

// Counters read without locks by the status and by the drain of an old switchboard.
struct Counters {
  std::atomic<int64_t> flows{0}, active{0}, retries{0}, paced{0}, pacedMs{0}, pacedMaxMs{0}, udp{0}, direct{0},
      shed{0};
};

class FlowHost {
 public:
  virtual ~FlowHost() = default;

  virtual const Config& cfg() const = 0;
  virtual std::shared_ptr<FlowClock> clock() = 0;
  virtual Counters& count() = 0;
  // The current network epoch: every dial in flight on it ends with it.
  virtual Ctx epoch() = 0;
  // Null for a path the switchboard does not run.
  virtual std::shared_ptr<wire::Wire> wireOf(const std::string& path) const = 0;
  virtual std::shared_ptr<Carried> carriedOf(const std::string& path) const = 0;

  // Choosing paths.
  virtual brain::Choice pick(int64_t now, const std::string& dst, brain::DstClass cls) = 0;
  virtual brain::Choice pinned(const std::string& path) = 0;
  virtual std::string escape(int64_t now, const std::vector<std::string>& tried) = 0;
  virtual std::string lateWhite(int64_t now, const std::vector<std::string>& list) = 0;
  // A handshake start slot on the path's server name and address (the
  // governor's pacing), and giving an unused one back.
  virtual int64_t acquireSlot(const std::string& path, int64_t now) = 0;
  virtual void releaseSlot(const std::string& path, int64_t slot) = 0;

  // Reports.
  virtual void observe(brain::Receipt r) = 0;
  virtual void noteRace(const std::string& first, bool lost, int64_t startMs, int64_t now) = 0;
  virtual void noteAnswered(const std::string& path, int64_t startMs) = 0;
  virtual void noteStall(const std::string& path, int64_t startMs) = 0;
  virtual void noteUnanswered(const std::string& path, int64_t startMs) = 0;
  virtual void noteGoodput(const std::string& path, int64_t bytes, int64_t ms, int64_t startMs) = 0;
  virtual void noteSlow(const std::string& path, int64_t bytes, int64_t ms, int64_t startMs) = 0;

  // Verdicts of the brain the watch acts on.
  virtual bool tripped(const std::string& path, int64_t now) = 0;
  virtual bool leaderHeld(int64_t now) = 0;
  virtual int64_t probeLost(const std::string& path) = 0;
  // A flow on `path` did not survive a suspension at `at`; lostAt is the
  // latest such moment (0: none), so that other flows woken after it end too.
  virtual void markLost(const std::string& path, int64_t at) = 0;
  virtual int64_t lostAt(const std::string& path) = 0;
};

}  // namespace sb::switchboard
