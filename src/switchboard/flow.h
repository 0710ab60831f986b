// A flow: one application TCP connection carried over a path, from the
// SOCKS5 success reply to its end. It asks the brain for paths, races dials
// with staggered starts, runs the winning session under the watch, replays
// what the client already sent on another path when the first fails before
// answering, and reports every attempt to the brain as a receipt.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brain/receipt.h"
#include "core/conn.h"
#include "core/context.h"
#include "switchboard/clock.h"
#include "switchboard/meter.h"
#include "wire/io.h"
#include "wire/outcome.h"
#include "wire/target.h"
#include "wire/upload.h"
#include "wire/wire.h"

namespace sb::switchboard {

class Switchboard;

// One try of one path for one flow.
struct Attempt {
  std::string path;
  bool explore = false;
  Instant start;
  int64_t startMs = 0;
  int64_t readyMs = 0;
  int64_t dialAt = 0;
  std::atomic<int64_t> out{0};  // dialAt, read by the race while the dial task writes it
  std::shared_ptr<FlowMeter> m;
  bool condemned = false;
};

class Flow : public std::enable_shared_from_this<Flow> {
 public:
  // `prelude`: the client's first bytes. `pin`: the only path allowed (sweep
  // probes); `off`: when set, the flow's end is not reported.
  Flow(std::shared_ptr<Switchboard> s, ConnPtr client, wire::Target target, std::vector<uint8_t> prelude,
       std::string pin = {}, std::shared_ptr<std::atomic<bool>> off = {});
  ~Flow();

  // The whole life of the flow; closes the client on every way out.
  Task<void> serve(Ctx ctx);

 private:
  struct RaceEnd {
    std::shared_ptr<wire::Session> sess;
    std::shared_ptr<Attempt> a;
    Error err;
  };
  struct RunResult {
    wire::Outcome outcome = wire::Outcome::Canceled;
    Error err;
    bool cut = false;
    bool firstByte = false;
  };

  static Task<void> readLoop(std::shared_ptr<Flow> f);
  void recordPrelude(std::span<const uint8_t> bytes);
  std::vector<uint8_t> preludeCopy(bool* overflowed);

  std::shared_ptr<Attempt> newAttempt(const std::string& path, bool explore);
  Task<RaceEnd> dialRace(Ctx ctx, std::vector<std::string>& list, int64_t staggerMs, bool explore);
  Task<Result<std::shared_ptr<wire::Session>>> dialOne(Ctx ctx, std::shared_ptr<Attempt> a);
  Task<Error> pace(Ctx ctx, std::string path);
  bool held(const std::string& path);
  std::vector<std::string> spares(const std::vector<std::string>& list);
  std::string lateWhite(std::vector<std::string>& list);

  Task<RunResult> run(Ctx ctx, std::shared_ptr<wire::Session> sess, std::shared_ptr<Attempt> a,
                      std::vector<uint8_t> prelude);

  brain::Receipt base(const Attempt& a, int64_t now) const;
  brain::Receipt dialFail(const Attempt& a, const Error& err) const;
  brain::Receipt runReceipt(const Attempt& a, size_t preludeLen, wire::Outcome o, const Error& err, bool cut) const;

  std::shared_ptr<Switchboard> s_;
  ConnPtr client_;
  wire::ConnIO clientIO_;
  wire::Target target_;
  brain::DstClass class_;
  wire::UploadChan up_{8};
  int64_t fbDeadlineMs_ = 0;
  std::string pin_;
  std::shared_ptr<std::atomic<bool>> off_;

  std::mutex pmu_;
  std::vector<uint8_t> prelude_;
  bool overflow_ = false;
};

}  // namespace sb::switchboard
