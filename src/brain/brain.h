// The brain: which path carries each new flow.
//
// A plain object: no threads, no lock and no clock of its own. The
// switchboard calls it only while holding its own mutex and passes the
// time as wall-clock milliseconds since 1970 (0 means "never" in every
// time field). Randomness comes from a seeded generator, so a brain fed the
// same calls gives the same answers.
//
// It keeps one learned state per network context ("default" at start; a
// name ending in ":wl" is the restricted variant of a network): Beta beliefs
// per path fed by flow receipts (Observe), a breaker that takes blocked
// paths out for a cool-down, diagnosis that keeps failures which say
// nothing about a path from counting against it, and a leader that new
// flows go to unless the brain decides to learn (Pick). Every decision is
// written to the journal with a fixed act word (journal.h).
//
// On top of that: restricted networks (the ":wl" context, entered when only
// allow-listed sites answer) and zones on cellular networks (zones.cpp);
// sweeps, which race one probe download over several paths to judge the
// leader (sweep.cpp); the handshake governor (governor.h), shared by all
// networks; and the condensed memory that outlives the process (memory.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/breaker.h"
#include "brain/choice.h"
#include "brain/config.h"
#include "brain/diagnoser.h"
#include "brain/doors.h"
#include "brain/governor.h"
#include "brain/journal.h"
#include "brain/memory.h"
#include "brain/net_watch.h"
#include "brain/path_state.h"
#include "brain/receipt.h"
#include "brain/rng.h"
#include "brain/sweep.h"
#include "brain/zone_state.h"
#include "wire/outcome.h"

namespace sb::brain {

// Receipts not taken as evidence, by reason.
struct Drops {
  int64_t Sleep = 0;      // "sleep"
  int64_t Blocked = 0;    // "blocked" (nothing counts it; kept for the status)
  int64_t NetChange = 0;  // "netchange"
  int64_t NetDown = 0;    // "netdown"
  int64_t Dst = 0;        // "dst"
};

// How a TLS handshake ended (the handshake watcher's report) and how a pooled
// server connection ended (the wire's report): the wire's own vocabulary.
using wire::ConnEnd;
using wire::HandshakeEnd;

class Brain {
 public:
  // ctx: the starting network context; paths in catalogue order; seed: the
  // random source's seed (the switchboard passes the time in nanoseconds).
  Brain(std::string ctx, std::vector<PathInfo> paths, uint64_t seed, Config cfg = DefaultConfig());

  // ---- Start-up ----
  // The catalogue's priors, by context name or kind.
  void SetPriors(Priors priors) { priors_ = std::move(priors); }
  // The loaded memory; without one the brain neither seeds from nor keeps one.
  void SetMemory(Memory m) { mem_ = std::move(m); }
  const Memory* Mem() const { return mem_ ? &*mem_ : nullptr; }
  // Gives every path of the current context its priors (memory first, then
  // catalogue priors, then the context's defaults).
  void Seed(int64_t now);
  // A path whose transport is down is never chosen until it wakes.
  void Sleep(std::string_view path, int64_t now, std::string_view why = "its transport is down");
  void Wake(std::string_view path);

  // ---- Choosing paths ----
  Choice Pick(int64_t now, std::string_view dst, DstClass cls);
  // The choice for a flow bound to one path (sweep probes).
  Choice Pinned(std::string_view path) const;
  // A path to race beside those tried (the first of `tried` is the reference);
  // empty when none.
  std::string Escape(int64_t now, const std::vector<std::string>& tried);
  // Paths for UDP, best first.
  std::vector<std::string> UDPOrder(int64_t now);
  // A measured download of at least 256 KiB while the flow ran.
  void NoteGoodput(std::string_view path, int64_t bytes, int64_t ms, int64_t startMs, int64_t now);

  // ---- Evidence ----
  // The only intake of flow receipts; now is the receipt's AtMs.
  void Observe(const Receipt& r);
  void NoteStall(std::string_view path, int64_t startMs, int64_t now);
  void NoteSlow(std::string_view path, int64_t bytes, int64_t ms, int64_t startMs, int64_t now);
  void NoteUnanswered(std::string_view path, int64_t startMs, int64_t now);
  void NoteQuiet(const Receipt& r);
  void NoteRace(std::string_view path, bool lost, int64_t startMs, int64_t now);
  void NoteHandshake(std::string_view path, int64_t gapMs, HandshakeEnd end, int64_t now);
  void NoteConnEnd(std::string_view path, ConnEnd end, int64_t bytes, int64_t madeMs, int64_t sleptMs,
                   int64_t now);
  // The first byte of a flow arrived on the path.
  void NoteAnswered(std::string_view path, int64_t startMs, int64_t now);
  // Allow-listed sites were seen answering: the network itself is up.
  void NetworkUp(int64_t now);
  // The leader is suspected of holding flows back (feeds sweeps).
  bool Suspect(int64_t now) const;
  // No wire succeeded within 10000 ms while at least two paths' wires failed
  // (one when fewer than two paths are awake): the switchboard's cue for a
  // restriction check.
  bool NetLooksDown(int64_t now) const;

  // ---- Restricted networks and zones (zones.cpp) ----
  // Allow-listed sites answer while no path connects: move to the
  // restricted context (the network's name + ":wl"). Already restricted:
  // only records that the network is up. The brain leaves that context by
  // itself once paths that had gone silent deliver again.
  void EnterRestricted(int64_t now);
  // The result of a zone check on a cellular network: whether allow-listed
  // sites answered and how many foreign sites did.
  void NoteZoneProbe(bool whiteAnswer, int foreign, int64_t now);
  // Whether a zone check is due, given when the last one started (0: never).
  bool ZoneProbeDue(int64_t now, int64_t last);
  // The stored verdict while it is fresh (cellular, at most 900000 ms old);
  // Unknown otherwise.
  Verdict FreshVerdict(int64_t now) const;
  // Whether the network is in zone: foreign servers cut off, special doors
  // working.
  bool Zone(int64_t now);
  // Whether relays of the calls service are worth using: cellular or in zone.
  bool VKOpen(int64_t now);
  // ms time open paths last failed after the open internet had proved
  // itself; 0 if never.
  int64_t RelapseAt() const { return zone_.relapseAt; }
  // An allow-listed path to try after the flow's race list (ids) failed;
  // empty when the list already holds one or none is available.
  std::string LateWhite(int64_t now, const std::vector<std::string>& list);

  // ---- Sweeps (sweep.cpp) ----
  // The paths to probe now, the leader first when it is available; empty:
  // no sweep. A non-empty answer starts a sweep.
  std::vector<std::string> SweepDue(int64_t now);
  // The end of one probe of the running sweep: bytes received in ms, and
  // whether the download was whole. Judges the sweep.
  void Swept(std::string_view path, int64_t bytes, int64_t ms, bool whole, int64_t now);
  // Bytes a running probe received so far (the switchboard copies them in
  // every 100 ms, then calls SweepVerdict).
  void SweepProgress(std::string_view path, int64_t bytes);
  // Judges the running sweep: a clear winner leads, a draw is called.
  void SweepVerdict(int64_t now);
  // The running or last sweep; null before the first.
  const SweepRun* Sweep() const { return sw_ ? &*sw_ : nullptr; }
  // Probes of the sweep still running; 0 when none.
  int SweepLeft() const { return sw_ ? sw_->left : 0; }
  // The last sweep was called a draw: its probes are to be switched off.
  bool SweepEven() const { return sw_ && sw_->even; }
  int64_t SweptAt() const { return sweptAt_; }

  // ---- Handshake governor (governor.h), shared by all networks ----
  // The switchboard paces each handshake with
  // Gov().Acquire(path SNI, path IP, now) → start ms, and gives an unused
  // slot back with Gov().Release(SNI, IP, start).
  Governor& Gov() { return gov_; }

  // ---- Memory (memory.cpp) ----
  // Condenses the path states with evidence, of the current network and of
  // every saved one, into the loaded memory, prunes it and returns it; null
  // without a loaded memory.
  const Memory* Remember(int64_t now);

  // ---- Networks ----
  // The computer joined the network `name` (as the session names it): the
  // brain puts the current network's learning aside and restores or seeds
  // the new one's. Empty or the same network (restricted or not) changes
  // nothing.
  void SwitchNetwork(std::string_view name, int64_t now);
  const std::string& Ctx() const { return ctx_; }
  bool Restricted() const;
  bool Cellular() const;
  int64_t SwitchedAt() const { return switchedAt_; }

  // ---- Views ----
  const std::vector<PathInfo>& Paths() const { return paths_; }
  const std::string& Leader() const;
  int64_t LeaderSince() const { return leaderSince_; }
  const PathState* State(std::string_view path) const;
  bool Tripped(std::string_view path, int64_t now) const;
  BlockSig TripSig(std::string_view path, int64_t now) const;
  int64_t TrippedLeftMs(std::string_view path, int64_t now) const;
  bool Parked(std::string_view path, int64_t now) const;
  bool Asleep(std::string_view path) const;
  bool Demoted(std::string_view path, int64_t now) const;
  // A leader exists and a throttling report of it, from the last 30000 ms
  // and not older than its leadership, is held.
  bool LeaderHeld(int64_t now) const;
  // ms time the path last lost a sweep probe; 0 if never.
  int64_t ProbeLost(std::string_view path) const;
  int64_t DoubtAt() const { return watch_.doubtAt; }
  int64_t RaceDoubt() const { return watch_.raceDoubt; }
  const Journal& J() const { return journal_; }
  int64_t Dropped() const { return dropped_; }
  const Drops& DropCounts() const { return drops_; }
  const Config& Cfg() const { return cfg_; }
  const Breaker& Brk() const { return breaker_; }
  const Diagnoser& Diag() const { return diag_; }

 private:
  struct CtxState {
    std::vector<PathState> st;
    int leader = -1;
    int64_t leaderSince = 0;
    Breaker breaker;
    Diagnoser diag;
  };
  struct Pick1 {  // one candidate with its reason
    int path = -1;
    std::string why;
  };

  int find(std::string_view id) const;
  PathState& S(int p) { return st_[size_t(p)]; }
  const PathState& S(int p) const { return st_[size_t(p)]; }
  void journal(int64_t now, std::string_view act, std::string why, int path);
  std::string_view idOf(int p) const;

  // contexts and seeding (brain.cpp)
  void enter(std::string name, int64_t now, std::string_view act, std::string_view why);
  void seedPath(int p, int64_t now);
  const std::string& kind() const { return kind_; }
  void setCtx(std::string name);
  bool offNet(const PathInfo& p) const;

  void rememberCtx(const std::string& name, const std::vector<PathState>& st);

  // leader helpers (leader.cpp)
  void setLeader(int p, int64_t now, std::string_view act, std::string why);
  void demote(int p, int64_t now) { demoted_[size_t(p)] = now; }
  bool isDemoted(int p, int64_t now) const;
  std::vector<int> available(int64_t now);
  std::vector<int> front(const std::vector<int>& list, int64_t now) const;
  std::pair<int, double> bestBy(const std::vector<int>& list, int excluded, bool measuredOnly, int64_t now);
  int answeredNow(const std::vector<int>& list, int64_t now) const;
  int soonestFree(const std::vector<int>& list, int64_t now) const;
  int bestEscape(const std::vector<int>& list, const std::vector<int>& excluded, int ref) const;
  int differ(int a, int b) const;
  bool isMeasured(int p, int64_t now);
  bool slowLeader(int64_t now) const;
  bool laggyLeader(int64_t now) const;
  bool knownPoor(int p, int64_t now) const;
  bool muchSlower(int p, int64_t now) const;
  bool muchLaggier(int p, int64_t now) const;
  Pick1 faster(const std::vector<int>& list, int64_t now) const;
  Pick1 quicker(const std::vector<int>& list, int64_t now) const;
  void measured(int p, int64_t now);  // leader review after a measurement
  struct Probe {
    int path = -1;
    double share = 0;
    const char* why = "";
  };
  Probe speedProbe(const std::vector<int>& list, int64_t now);
  double exploreRate(int64_t now);
  void trimPicks(int64_t now);
  bool storm(int64_t now);
  Pick1 spread(const std::vector<int>& list, int64_t now);
  bool fit(int p, int64_t now) const;

  // evidence (intake.cpp)
  void drop(int p, int64_t now, int64_t Drops::*reason, std::string_view act, std::string_view why);
  void count(int p, int64_t now, const Receipt& r);
  void tripped(int p, BlockSig sig, int64_t now);
  void burstBack(int64_t now);
  bool netLooksDown(int64_t now) const;
  bool seenUp(int64_t now) const { return upSeen_ && now - upAt_ <= 120000; }
  int leaderReports(const std::vector<int64_t>& at) const;

  // restricted networks and zones (zones.cpp)
  // Paths held out of the available set by zones; empty when none is.
  std::vector<bool> gated(int64_t now);
  bool backSeat(int p, int64_t now) const;
  int bondLead(const std::vector<int>& list, int64_t now);
  bool bondHolds(int64_t now) const;
  int silencedWhite(const std::vector<int>& list, int best, int64_t now) const;
  int whiteEscape(const std::vector<int>& list, int64_t now) const;
  int bestWhite(const std::vector<int>& list, const std::vector<int>& excluded) const;
  void noteBack(int p, bool firstByte, int64_t now);
  void leaveRestricted(int64_t now);
  void stepBack(int64_t now);
  struct Evidence {
    bool zone = false;
    int64_t openAt = 0;  // ms time the open internet proved itself; 0: no proof
  };
  Evidence zoneEvident(int64_t now);
  Evidence inferZone(int64_t now);
  int64_t openProof(int64_t now) const;
  bool relapsed(int64_t now) const;

  // sweeps (sweep.cpp)
  bool inUnfinishedSweep(int p) const { return sw_ && sw_->left > 0 && sw_->Unfinished(p); }
  void callEven(int64_t now);

  Config cfg_;
  std::string ctx_;
  std::string kind_;  // the context's kind, kept with ctx_
  std::vector<PathInfo> paths_;
  // Rail, server name and address of each path as small numbers, so that
  // comparing paths does not compare texts.
  struct Keys {
    int rail = 0, sni = 0, ip = 0;
  };
  std::vector<Keys> keys_;
  TextMap<int> idx_;
  std::vector<PathState> st_;
  int leader_ = -1;
  int64_t leaderSince_ = 0;
  std::vector<int64_t> lastPick_;
  TextMap<int64_t> floorAt_;
  std::deque<std::pair<int64_t, bool>> picks_;
  size_t pickExplores_ = 0;  // explorations among picks_
  uint64_t spreadN_ = 0;
  std::vector<int64_t> trialAt_;
  bool started_ = false;
  Diagnoser diag_;
  Breaker breaker_;
  Journal journal_;
  Rng rng_;
  int64_t dropped_ = 0;
  Drops drops_;
  std::map<std::string, CtxState> saved_;
  std::optional<Memory> mem_;
  Priors priors_;
  int64_t switchedAt_ = INT64_MIN;
  int64_t upAt_ = 0;
  bool upSeen_ = false;
  std::vector<bool> asleep_;
  std::vector<int64_t> demoted_;
  int64_t sweptAt_ = 0;  // set by sweeps
  NetWatch watch_;       // of the current network context

  // Door kinds per path (doors.h), read often.
  struct Kind {
    bool zoneDoor = false, paid = false, relay = false, bond = false, open = false, special = false;
  };
  std::vector<Kind> kinds_;
  bool anyZoneDoor_ = false;
  ZoneState zone_;  // of the current network context
  std::optional<SweepRun> sw_;
  Governor gov_;
};

}  // namespace sb::brain
