// A flow host for unit tests of the watch and the flow's parts: the brain's
// verdicts are plain fields, every note is recorded as a line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/format.h"
#include "switchboard/host.h"

namespace sb::switchboard::testing {

// Implements FlowHost with fixed answers: choice methods return empty values, slots are granted at
// the asked time, and every report becomes a text line in notes_ under mu_.
class FakeHost final : public FlowHost {
 public:
  // Starts from DefaultConfig; tests change cfg_ directly, because cfg() returns a reference to
  // it.
  explicit FakeHost(std::shared_ptr<FlowClock> clock) : clock_(std::move(clock)) { cfg_ = DefaultConfig(); }

  Config cfg_;
  // Verdicts.
  bool trip = false;
  // These verdicts are returned unchanged by tripped, leaderHeld and probeLost for any path or
  // time, so a test sets one by assignment.
  bool leader = false;
  int64_t lostProbe = 0;

  // Returns a copy taken under the lock, so a test can read it while flows still add notes.
  std::vector<std::string> Notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }

  const Config& cfg() const override { return cfg_; }
  std::shared_ptr<FlowClock> clock() override { return clock_; }
  Counters& count() override { return n_; }
  Ctx epoch() override { return epoch_; }
  std::shared_ptr<wire::Wire> wireOf(const std::string&) const override { return nullptr; }
  std::shared_ptr<Carried> carriedOf(const std::string&) const override { return nullptr; }
  brain::Choice pick(int64_t, const std::string&, brain::DstClass) override { return {}; }
  brain::Choice pinned(const std::string&) override { return {}; }
  std::string escape(int64_t, const std::vector<std::string>&) override { return {}; }
  std::string lateWhite(int64_t, const std::vector<std::string>&) override { return {}; }
  // The returned time equals now, so no flow ever waits for a slot.
  int64_t acquireSlot(const std::string&, int64_t now) override { return now; }
  void releaseSlot(const std::string&, int64_t) override {}
  void observe(brain::Receipt r) override { note("receipt " + r.Path); }
  void noteRace(const std::string& first, bool lost, int64_t, int64_t) override {
    note(Sprintf("race %s lost=%v", first, lost));
  }
  void noteAnswered(const std::string& path, int64_t) override { note("answered " + path); }
  void noteStall(const std::string& path, int64_t) override { note("stall " + path); }
  void noteUnanswered(const std::string& path, int64_t) override { note("unanswered " + path); }
  void noteGoodput(const std::string& path, int64_t, int64_t, int64_t) override { note("goodput " + path); }
  void noteSlow(const std::string& path, int64_t, int64_t, int64_t) override { note("slow " + path); }
  bool tripped(const std::string&, int64_t) override { return trip; }
  bool leaderHeld(int64_t) override { return leader; }
  int64_t probeLost(const std::string&) override { return lostProbe; }
  // The time and the "lost" note are stored under one lock, so lostAt and Notes agree.
  void markLost(const std::string& path, int64_t at) override {
    std::lock_guard lk(mu_);
    lost_[path] = at;
    notes_.push_back("lost " + path);
  }
  // A path never marked lost gives 0.
  int64_t lostAt(const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = lost_.find(path);
    return it == lost_.end() ? 0 : it->second;
  }

 private:
  void note(std::string s) {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(s));
  }

  std::shared_ptr<FlowClock> clock_;
  Counters n_;
  // A cancellable context that nothing here cancels, handed out by epoch().
  Ctx epoch_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::map<std::string, int64_t> lost_;
};

}  // namespace sb::switchboard::testing
