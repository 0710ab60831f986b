// The switchboard: the local SOCKS5 front of the whole system. Every
// application connection (from a local SOCKS5 client, or handed over in
// process) is authenticated here, sent directly when it must be, and
// otherwise becomes a flow that the brain places on a path.
//
// One lock (`mu_`) guards the brain and the non-atomic state; it is taken for
// short sections only and never held across network or disk I/O.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain/brain.h"
#include "catalogue/catalogue.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/result.h"
#include "switchboard/clock.h"
#include "switchboard/config.h"
#include "switchboard/host.h"
#include "switchboard/memory_file.h"
#include "switchboard/meter.h"
#include "switchboard/socks5.h"
#include "switchboard/status.h"
#include "wire/wire.h"

namespace boost::asio {
class any_io_executor;
}

namespace sb::switchboard {

// Turns a path record into its wire (wire::Build in production; tests pass
// scripted wires).
using WireFactory = std::function<Result<std::shared_ptr<wire::Wire>>(const wire::PathSpec&)>;

class Flow;

class Switchboard final : public FlowHost, public std::enable_shared_from_this<Switchboard> {
 public:
  // Fails with "switchboard: no usable paths".
  static Result<std::shared_ptr<Switchboard>> New(const catalogue::Catalogue& cat, Config cfg,
                                                  WireFactory build = {});
  ~Switchboard();

  // Listens on cfg.Listen and serves in the background on `ex` until `ctx`
  // ends; the listen error is returned as is.
  Error Start(const boost::asio::any_io_executor& ex, Ctx ctx);
  // Serves in process under `ctx`, without a listener.
  void Attach(Ctx ctx);
  // Handles one SOCKS5 connection in the calling task, which runs on a
  // strand: the flow's own tasks share the caller's executor.
  Task<void> ServeConn(Ctx ctx, ConnPtr conn);

  std::string CtxName();
  bool Restricted();
  void EnterRestricted();
  // Takes over the history of the switchboard this one replaces.
  void Inherit(Switchboard& old);

  // The computer joined the network `name`: the brain moves to what it
  // learned there, and dials, cached addresses and the handshake gate's
  // memory of the old network are dropped. Empty or the same network
  // (restricted or not) changes nothing.
  void SetNetwork(const std::string& name);

  std::vector<brain::Receipt> Receipts();
  // The status document's content (taken under the lock).
  switchboard::Status GetStatus();
  // The kept receipts as views, oldest first.
  std::vector<ReceiptView> ReceiptViews();
  // Writes the brain's condensed learning to cfg.MemoryFile (nothing
  // without one); an older snapshot never overwrites a newer file.
  Error SaveMemory();
  // Connections being handled now (the drain of a replaced switchboard waits
  // for this to reach 0).
  int64_t ActiveFlows() const { return n_.active.load(); }
  // Receipts that were served, blocked, or spanned a suspension.
  struct Tally {
    int64_t served = 0, blocked = 0, slept = 0;
  };
  Tally ReceiptTally();
  const std::vector<std::string>& Skipped() const { return skipped_; }
  const std::vector<std::string>& Order() const { return order_; }
  const Counters& counters() const { return n_; }
  std::string ListenAddr();
  // The brain, for tests and the status: call only through WithBrain.
  template <class F>
  auto WithBrain(F&& f) {
    std::lock_guard lk(mu_);
    return f(*brain_);
  }

  const Config& cfg() const override { return cfg_; }

 private:
  Switchboard() = default;

  static Task<void> serveConn(std::shared_ptr<Switchboard> self, Ctx ctx, ConnPtr conn);
  Task<void> handle(Ctx ctx, ConnPtr conn);
  // The SOCKS greeting up to the flow it asks for; null when the connection
  // was answered and closed here (refused, direct, failed).
  Task<std::shared_ptr<Flow>> greet(Ctx ctx, ConnPtr conn);
  Task<void> serveListener(boost::asio::any_io_executor ex, Ctx ctx, std::shared_ptr<void> acceptor);
  // Pressed answers true: count the request as shed.
  bool refused();
  // Counts a new connection in `active`, or refuses it when MaxConns are
  // already being handled (logged once each time the cap is reached).
  bool admit();

  // Direct routing.
  bool isDirectHost(const std::string& host);
  bool ruDirectHost(const std::string& host);
  void ruFail(const std::string& host);
  Task<void> serveDirect(Ctx ctx, Conn& client, const SocksRequest& req);
  Task<bool> serveRuDirect(Ctx ctx, Conn& client, const SocksRequest& req);

  // What flows ask (see FlowHost); the brain's calls each take mu_.
  std::shared_ptr<FlowClock> clock() override { return cfg_.Clock; }
  Counters& count() override { return n_; }
  Ctx epoch() override;
  std::shared_ptr<wire::Wire> wireOf(const std::string& path) const override;
  std::shared_ptr<Carried> carriedOf(const std::string& path) const override;
  brain::Choice pick(int64_t now, const std::string& dst, brain::DstClass cls) override;
  brain::Choice pinned(const std::string& path) override;
  std::string escape(int64_t now, const std::vector<std::string>& tried) override;
  std::string lateWhite(int64_t now, const std::vector<std::string>& list) override;
  int64_t acquireSlot(const std::string& path, int64_t now) override;
  void releaseSlot(const std::string& path, int64_t slot) override;
  void observe(brain::Receipt r) override;
  void noteRace(const std::string& first, bool lost, int64_t startMs, int64_t now) override;
  void noteAnswered(const std::string& path, int64_t startMs) override;
  void noteStall(const std::string& path, int64_t startMs) override;
  void noteUnanswered(const std::string& path, int64_t startMs) override;
  void noteGoodput(const std::string& path, int64_t bytes, int64_t ms, int64_t startMs) override;
  void noteSlow(const std::string& path, int64_t bytes, int64_t ms, int64_t startMs) override;
  bool tripped(const std::string& path, int64_t now) override;
  bool leaderHeld(int64_t now) override;
  int64_t probeLost(const std::string& path) override;
  void markLost(const std::string& path, int64_t at) override;
  int64_t lostAt(const std::string& path) override;

  void newEpoch();
  // Drops pooled connections made before `before` on every wire that pools.
  void refreshAll(TimePoint before);

  void closeWires();

  // The memory file (memory_file.h). A snapshot is taken under mu_ and
  // written after it is released: observe runs on flows' threads, and the
  // disk must never hold up the lock. Empty without a memory file.
  MemorySnapshot snapshot(int64_t now);
  Error writeMemory(const MemorySnapshot& s);
  // The status's parts, under mu_.
  std::vector<ReceiptView> recentViews() const;

  Config cfg_;
  catalogue::Catalogue cat_;
  std::map<std::string, std::shared_ptr<wire::Wire>> wires_;
  std::map<std::string, brain::PathInfo> infos_;
  std::map<std::string, std::shared_ptr<Carried>> carried_;
  std::vector<std::string> order_;
  std::vector<std::string> skipped_;

  std::mutex epochMu_;
  Ctx epoch_;

  std::mutex mu_;
  std::unique_ptr<brain::Brain> brain_;
  std::vector<brain::Receipt> receipts_;
  int64_t savedAt_ = 0;   // ms time of the last periodic memory save
  uint64_t saveSeq_ = 0;  // sequence number of the last memory snapshot
  // A successor inherited this switchboard's learning: the memory file is
  // the successor's now, and this one's periodic saves stop (its snapshots
  // would be older learning with a sequence of their own).
  bool succeeded_ = false;
  std::map<std::string, int64_t> ruFailed_;
  std::vector<std::string> probeHosts_;
  int64_t served_ = 0, blocked_ = 0, slept_ = 0;
  std::string probeHost_;
  Ctx life_;
  CancelHook lifeHook_;

  std::mutex lostMu_;
  std::map<std::string, int64_t> lostAt_;

  std::mutex lnMu_;
  std::string lnAddr_;
  std::function<void()> closeListener_;

  // Serialises memory-file writes (outside mu_); null without a memory file.
  std::unique_ptr<MemoryWriter> memWriter_;

  Instant started_;
  Counters n_;
  std::atomic<bool> overCap_{false};
};

}  // namespace sb::switchboard
