// A flow: one application TCP connection carried over a path, from the
// SOCKS5 success reply to its end. It asks the brain for paths, races dials
// (race.h), runs the winning session under the watch (watch.h), replays what
// the client already sent on another path when the first fails before
// answering, and reports every attempt to the brain as a receipt.
//
// A flow runs on one strand: its serving task, the client reader, the race's
// dials and stagger, the session and the watch's ticks all share it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "brain/receipt.h"
#include "core/conn.h"
#include "core/context.h"
#include "switchboard/host.h"
#include "switchboard/race.h"
#include "wire/io.h"
#include "wire/outcome.h"
#include "wire/target.h"
#include "wire/upload.h"
#include "wire/wire.h"

namespace sb::switchboard {

class Flow : public std::enable_shared_from_this<Flow> {
 public:
  // `prelude`: the client's first bytes. `pin`: the only path allowed (sweep
  // probes); `off`: when set, the flow's end is not reported.
  Flow(std::shared_ptr<FlowHost> host, ConnPtr client, wire::Target target, std::vector<uint8_t> prelude,
       std::string pin = {}, std::shared_ptr<std::atomic<bool>> off = {});
  ~Flow();

  // The whole life of the flow; closes the client on every way out.
  Task<void> serve(Ctx ctx);

 private:
  struct RunResult {
    wire::Outcome outcome = wire::Outcome::Canceled;
    Error err;
    bool cut = false;
    bool firstByte = false;
  };

  // Moves what the client sends after its first bytes to the upload channel.
  static Task<void> readLoop(std::shared_ptr<Flow> f);

  std::shared_ptr<Attempt> newAttempt(const std::string& path, bool explore);
  RaceCalls raceCalls();
  Task<Result<std::shared_ptr<wire::Session>>> dialOne(Ctx ctx, Attempt& a);
  Task<Error> pace(Ctx ctx, std::string path);
  bool held(const std::string& path);
  std::vector<std::string> spares(const std::vector<std::string>& list);
  std::string lateWhite(std::vector<std::string>& list);

  // The paths to race, from the brain's choice; false when there is none.
  bool planRace(RacePlan& plan);
  // Keeps what the client sent during a run for a replay and reports the
  // run; true when another path is to be tried (`ended`: the flow's context is).
  bool afterRun(const Attempt& a, size_t preludeLen, const RunResult& rr, bool ended);
  static std::string nextPath(const std::vector<std::string>& list, const std::vector<std::string>& tried);

  // Runs the session under the watch until it ends.
  Task<RunResult> run(Ctx ctx, std::shared_ptr<wire::Session> sess, std::shared_ptr<Attempt> a,
                      std::vector<uint8_t> prelude);

  brain::Receipt base(const Attempt& a, int64_t now) const;
  brain::Receipt dialFail(const Attempt& a, const Error& err) const;
  brain::Receipt runReceipt(const Attempt& a, size_t preludeLen, wire::Outcome o, const Error& err, bool cut) const;

  std::shared_ptr<FlowHost> host_;
  std::shared_ptr<FlowClock> clock_;
  ConnPtr client_;
  wire::ConnIO clientIO_;
  wire::Target target_;
  brain::DstClass class_;
  wire::UploadChan up_{8};
  int64_t fbDeadlineMs_ = 0;
  std::string pin_;
  std::shared_ptr<std::atomic<bool>> off_;

  // What the client sent before any path answered: replayed on a retry.
  // Only the flow's serving task touches it.
  std::vector<uint8_t> prelude_;
  bool overflow_ = false;
};

}  // namespace sb::switchboard
