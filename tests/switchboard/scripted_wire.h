// Wires whose sessions behave as each test says: answer (echo what the
// client sent), fail before answering, never answer, answer and then stall
// inside a TLS record, or answer with complete records and fall silent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "wire/wire.h"

namespace sb::switchboard::testing {

enum class Behaviour {
  Echo,            // every upload byte comes back; ends when the client finished sending
  FailEarly,       // reads the first bytes, then fails before answering
  Silent,          // takes everything, answers nothing
  StallInRecord,   // answers with a record header and part of its body, then goes silent
  QuietBetween,    // answers with one whole record, then goes silent
  DialFails,       // the dial itself fails
  TargetRefused,   // the server says it could not reach the target
};

struct WireScript {
  Behaviour behaviour = Behaviour::Echo;
  std::chrono::milliseconds dialDelay{0};
  bool deafDial = false;  // the delay ignores cancellation (a dial that completes anyway)
};

struct WireStats {
  std::atomic<int> dials{0};
  std::atomic<int> closed{0};
  std::atomic<int> runs{0};
  std::atomic<int> ups{0};  // upload chunks metered after the first bytes

  // Counts one more of `n` and wakes waiters.
  void bump(std::atomic<int>& n) {
    {
      std::lock_guard lk(mu);
      ++n;
    }
    cv.notify_all();
  }
  // Waits until `cond` holds, at most `limit`.
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, cond);
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
};

class ScriptedWire : public wire::Wire {
 public:
  ScriptedWire(wire::PathSpec spec, WireScript script, std::shared_ptr<WireStats> stats)
      : spec_(std::move(spec)), script_(script), stats_(std::move(stats)) {}
  Task<Result<std::shared_ptr<wire::Session>>> Dial(Ctx ctx) override;
  wire::PathSpec Spec() const override { return spec_; }
  std::string ID() const override { return spec_.ID; }
  bool NeedsHandshake() const override { return false; }
  void Close() override {}

 private:
  wire::PathSpec spec_;
  WireScript script_;
  std::shared_ptr<WireStats> stats_;
};

}  // namespace sb::switchboard::testing
