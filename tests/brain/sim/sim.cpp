/*
 * Runs a discrete-event simulation around one Brain. Each event is a time, a running sequence
 * number and a closure kept in q_; RunUntil pops them in turn, advances now_ and logs every change
 * of leader into leaders_. arrive() starts a flow every gap. startFlow asks the brain for a choice
 * and races the dials, runSession works out the whole outcome at once, and replay retries after a
 * no-answer failure. Receipts reach the brain only at their own time through observe(), and each
 * delivery runs checks(), which starts restriction probes, zone probes and sweeps; Arrived, Served
 * and LeftAfter then read the flow and leader records.
 */
#include "sim/sim.h"

#include <algorithm>

#include "core/format.h"

namespace sb::brain::sim {

// Changes are applied in vector order and every one whose time has come overrides the one before.
// With changes {from, drop} and {to, base}, a time in [from, to) gives drop and any time from `to`
// on gives the base again.
Behaviour ModelPath::At(int64_t t) const {
  Behaviour b = base;
  for (const auto& [from, next] : changes) {
    if (t >= from) b = next;
  }
  return b;
}

std::vector<ModelPath> HealthyPaths(int n) {
  static const char* kRails[] = {"tcp", "ws", "grpc", "xhttp"};
  std::vector<ModelPath> out;
  for (int i = 1; i <= n; i++) {
    ModelPath m;
    m.info.ID = Sprintf("p%d", i);
    m.info.SNI = Sprintf("s%d.example", i);
    m.info.IP = Sprintf("198.51.%d.%d", i / 250, i % 250 + 1);
    m.info.Rail = kRails[i % 4];
    m.info.Group = "eu";
    m.base.dialMs = 60 + (i % 4) * 15;
    m.base.answerMs = 120 + (i % 5) * 20;
    m.base.bps = double(1 << 20) * (1.0 + 0.1 * (i % 3));
    out.push_back(m);
  }
  return out;
}

namespace {
std::vector<PathInfo> infos(const std::vector<ModelPath>& paths) {
  std::vector<PathInfo> out;
  for (const ModelPath& p : paths) out.push_back(p.info);
  return out;
}
}  // namespace

// infos(paths_) reads the member that has already been moved in, so paths_ must be declared before
// brain_. rng_ follows the workload seed, apart from brainSeed. leaders_ starts with an empty
// leader, so the brain's first leader is logged as a change.
Sim::Sim(std::vector<ModelPath> paths, Workload w, Config cfg, uint64_t brainSeed, std::string ctx, int64_t start)
    : paths_(std::move(paths)),
      w_(w),
      brain_(std::move(ctx), infos(paths_), brainSeed, std::move(cfg)),
      rng_(w.seed),
      now_(start) {
  // startFlow picks a destination modulo dsts_.size(), so the workload needs at least one site.
  for (int i = 0; i < w_.sites; i++) dsts_.push_back(Sprintf("site%d.example", i));
  brain_.Seed(start);
  leaders_.emplace_back(start, "");
}

// The sequence number keeps apart events scheduled for the same millisecond.
void Sim::push(int64_t t, std::function<void()> fn) { q_.push(Event{t, seq_++, std::move(fn)}); }

// Returns -1 for an unknown id. Callers index paths_ with the result directly, so ids must come
// from paths_.
int Sim::find(const std::string& id) const {
  for (size_t i = 0; i < paths_.size(); i++) {
    if (paths_[i].info.ID == id) return int(i);
  }
  return -1;
}

void Sim::noteLeader() {
  if (leaders_.back().second != brain_.Leader()) leaders_.emplace_back(now_, brain_.Leader());
}

// The arrival chain is started only on the first call. Events strictly before t run and events at
// t wait for the next call. now_ never moves backwards, so an event pushed for the past runs at
// the current time. This is why the tests call RunUntil(t2 + 1) to see a switch scheduled at t2.
void Sim::RunUntil(int64_t t) {
  if (!arriving_) {
    arriving_ = true;
    push(now_, [this] { arrive(); });
  }
  while (!q_.empty() && q_.top().at < t) {
    Event e = q_.top();
    q_.pop();
    now_ = std::max(now_, e.at);
    e.fn();
    noteLeader();
  }
  now_ = std::max(now_, t);
}

// Only recorded. arrive(), slept() and runSession() read it when they run, so a sleep must be
// registered before the flows it should affect start.
void Sim::Suspend(int64_t from, int64_t to) { sleeps_.emplace_back(from, to); }

void Sim::SwitchNetwork(int64_t t, std::string name) {
  push(t, [this, t, name] { brain_.SwitchNetwork(name, t); });
}

// Sums each sleep's overlap with [from, to). A sleep [100, 160) and the span 150..400 give 10.
int64_t Sim::slept(int64_t from, int64_t to) const {
  int64_t total = 0;
  for (const auto& [a, b] : sleeps_) total += std::max<int64_t>(0, std::min(b, to) - std::max(a, from));
  return total;
}

// With jitter the gap is gapMs scaled by 0.5 plus a uniform draw. During a sleep no flow starts
// and the next arrival moves to the wake time. The function always reschedules itself, so arrivals
// never stop.
void Sim::arrive() {
  int64_t next = now_ + (w_.jitter ? int64_t(double(w_.gapMs) * (0.5 + rng_.Uniform())) : w_.gapMs);
  bool asleep = false;
  for (const auto& [a, b] : sleeps_) {
    if (now_ >= a && now_ < b) {
      asleep = true;
      next = b;
    }
  }
  if (!asleep) startFlow(now_);
  push(next, [this] { arrive(); });
}

// The brain sees a receipt only at its AtMs. Ctx is stamped at delivery, so a receipt that crosses
// a network switch carries the new context.
void Sim::observe(const Receipt& in) {
  push(in.AtMs, [this, r = in]() mutable {
    r.Ctx = brain_.Ctx();
    brain_.Observe(r);
    brain_.NoteQuiet(r);
    checks();
  });
}

// Uses the same last-applicable-wins rule as ModelPath::At. A default NetState applies before the
// first entry.
NetState Sim::NetOf(int64_t t) const {
  NetState n;
  for (const auto& [from, next] : net_) {
    if (t >= from) n = next;
  }
  return n;
}

// The probe outcome is fixed by the NetState at the moment the probe starts.
void Sim::checks() {
  const NetState net = NetOf(now_);
  // Allow-listed sites answer within a few hundred ms, or the 4 s time-out.
  const int64_t took = net.white ? 200 : 4000;
  // At most one restriction probe is in flight, they are at least 60 s apart, and one starts only
  // while the brain says the network looks down.
  if (checks_.restriction && !probing_ && (probedAt_ == 0 || now_ - probedAt_ >= 60000) &&
      brain_.NetLooksDown(now_)) {
    probing_ = true;
    probedAt_ = now_;
    restrictionChecks_++;
    push(now_ + took, [this, ctx = brain_.Ctx(), net, from = now_] {
      probing_ = false;
      bool answered = false;
      // Counts as answered if any path got a first byte after the probe began.
      for (const ModelPath& m : paths_) answered = answered || brain_.State(m.info.ID)->AnsweredAt >= from;
      // Without allow-listed sites, or after a context switch, the probe ends with no report at
      // all.
      if (!net.white || brain_.Ctx() != ctx) return;
      if (answered) {
        brain_.NetworkUp(now_);
      } else {
        brain_.EnterRestricted(now_);
      }
    });
  }
  if (checks_.zone && !zprobing_ && brain_.ZoneProbeDue(now_, zprobedAt_)) {
    zprobing_ = true;
    zprobedAt_ = now_;
    zoneChecks_++;
    push(now_ + took, [this, ctx = brain_.Ctx(), net] {
      zprobing_ = false;
      if (brain_.Ctx() == ctx) brain_.NoteZoneProbe(net.white, net.foreign, now_);
    });
  }
  if (checks_.sweeps) {
    std::vector<std::string> list = brain_.SweepDue(now_);
    if (!list.empty()) sweep(list);
  }
}

// Bytes grow linearly from the first byte until end, then jump to the full count. For example,
// fbAt 1000 with rate 20000 gives 10000 bytes at t = 1500.
int64_t Sim::Probe::BytesAt(int64_t t) const {
  if (t >= end) return bytes;
  if (t <= fbAt || rate <= 0) return 0;
  return std::min<int64_t>(bytes, int64_t(rate * double(t - fbAt) / 1000));
}

// A new sweep bumps sweepID_ and clears probes_. Pending events of an earlier sweep see the old id
// and do nothing.
void Sim::sweep(const std::vector<std::string>& list) {
  constexpr int64_t kProbeTimeoutMs = 20000;
  sweeps_++;
  const uint64_t id = ++sweepID_;
  probes_.clear();
  for (const std::string& p : list) {
    const int i = find(p);
    const Behaviour b = paths_[size_t(i)].At(now_);
    Probe pr;
    pr.path = p;
    pr.start = now_;
    const int64_t ready = now_ + b.dialMs;
    switch (b.fault) {
      case Behaviour::kDrop:
        // A dropped path's probe lasts the shorter of the dial time-out and the probe time-out.
        pr.end = now_ + std::min(kDialTimeoutMs, kProbeTimeoutMs);
        break;
      case Behaviour::kResetHandshake:
        pr.end = ready;
        break;
      case Behaviour::kBlackhole:
        pr.end = now_ + kProbeTimeoutMs;
        break;
      case Behaviour::kResetAfter:
      case Behaviour::kHealthy: {
        pr.fbAt = ready + b.answerMs;
        pr.rate = b.bps * b.throttle;
        // A reset before probeBytes cuts the probe to resetBytes and marks it not whole.
        const bool cut = b.fault == Behaviour::kResetAfter && b.resetBytes < checks_.probeBytes;
        pr.bytes = cut ? b.resetBytes : checks_.probeBytes;
        pr.end = pr.fbAt + int64_t(1000.0 * double(pr.bytes) / pr.rate);
        pr.whole = !cut;
        // A probe capped at 20 s reports what arrived by then. At rate 20000 with the first byte
        // 200 ms in, that is 20000 × 19800 / 1000 = 396000 bytes.
        if (pr.end - now_ > kProbeTimeoutMs) {
          pr.end = now_ + kProbeTimeoutMs;
          pr.bytes = int64_t(pr.rate * double(pr.end - pr.fbAt) / 1000);
          pr.whole = false;
        }
        break;
      }
    }
    probes_.push_back(pr);
  }
  for (size_t k = 0; k < probes_.size(); k++) {
    push(probes_[k].end, [this, id, k] {
      if (id != sweepID_ || probes_[k].reported) return;
      Probe& pr = probes_[k];
      pr.reported = true;
      brain_.Swept(pr.path, pr.bytes, pr.end - pr.start, pr.whole, now_);
    });
  }
  push(now_ + 100, [this, id] { sweepTick(id); });
}

// Every 100 ms it reports progress for unfinished probes and asks for a verdict. Once every probe
// has reported, ticking stops with no further verdict.
void Sim::sweepTick(uint64_t id) {
  if (id != sweepID_) return;
  bool running = false;
  for (const Probe& pr : probes_) {
    if (pr.reported) continue;
    running = true;
    brain_.SweepProgress(pr.path, pr.BytesAt(now_));
  }
  if (!running) return;
  brain_.SweepVerdict(now_);
  if (brain_.SweepEven()) {
    // A draw switches every probe off; each reports what it got.
    for (Probe& pr : probes_) {
      if (pr.reported) continue;
      pr.reported = true;
      brain_.Swept(pr.path, pr.BytesAt(now_), now_ - pr.start, false, now_);
    }
    return;
  }
  push(now_ + 100, [this, id] { sweepTick(id); });
}

// dstOf_[flow] must already be pushed. SleptMs counts only the sleep overlapping this receipt's
// span.
Receipt Sim::base(int path, int64_t start, int64_t at, bool explore, size_t flow) const {
  Receipt r;
  r.Path = paths_[size_t(path)].info.ID;
  r.AtMs = at;
  r.DurMs = at - start;
  r.Dst = dstOf_[flow];
  r.DstClass = DstClass::Web;
  r.Explore = explore;
  r.SleptMs = slept(start, at);
  return r;
}

void Sim::startFlow(int64_t t) {
  // Big flows are 300000..1999999 bytes and small ones 20000..79999.
  const bool dead = rng_.Uniform() < w_.deadShare;
  const std::string dst = dead ? "dead.example" : dsts_[rng_.Next() % dsts_.size()];
  const int64_t size = rng_.Uniform() < w_.bigShare ? 300000 + int64_t(rng_.Next() % 1700000)
                                                     : 20000 + int64_t(rng_.Next() % 60000);
  FlowRecord rec;
  rec.at = t;
  rec.choice = brain_.Pick(t, dst, DstClass::Web);
  rec.leader = brain_.Leader();
  flows_.push_back(rec);
  const size_t flow = flows_.size() - 1;
  dstOf_.push_back(dst);
  const Choice& c = flows_[flow].choice;
  // An empty choice ends the flow at once: it is never served and no receipt is made.
  if (c.Path.empty()) {
    flows_[flow].doneAt = t;
    return;
  }
  std::vector<std::string> list = {c.Path};
  // Escape and Extra join the race only if they are distinct from the paths already listed.
  if (!c.Escape.empty() && c.Escape != c.Path) list.push_back(c.Escape);
  if (!c.Extra.empty() && c.Extra != c.Path && c.Extra != c.Escape) list.push_back(c.Extra);
  std::vector<bool> tried(list.size(), false);

  // The dial race: the first path now, the next one after each stagger or
  // at once after a failure; the first ready wire wins and the others are
  // abandoned without a receipt.
  struct Dial {
    // end is when the wire is ready or the failure becomes known; ok is false for a drop
    // (time-out) or a reset handshake (at dialMs).
    size_t idx;
    int path;
    int64_t start, end;
    bool ok;
    End end_;
    bool reported = false;
  };
  std::vector<Dial> dials;
  size_t next = 0;
  auto launch = [&](int64_t at) {
    const int p = find(list[next]);
    // A dial's behaviour is fixed at the time it launches.
    const Behaviour b = paths_[size_t(p)].At(at);
    Dial d{next, p, at, at + b.dialMs, true, End::RemoteFin};
    if (b.fault == Behaviour::kDrop) {
      d.end = at + kDialTimeoutMs;
      d.ok = false;
      d.end_ = End::Timeout;
    } else if (b.fault == Behaviour::kResetHandshake) {
      d.ok = false;
      d.end_ = End::WireReset;
    }
    dials.push_back(d);
    next++;
  };
  // At least 1 ms, so that the timer always moves forward.
  const int64_t stagger = std::max<int64_t>(c.StaggerMs, 1);
  // Once the list is used up, the brain may name an allow-listed path to
  // try last.
  bool whiteTried = false;
  // LateWhite is asked at most once, and only after the brain's own list is used up.
  auto more = [&](int64_t at) {
    if (next < list.size()) {
      launch(at);
      return true;
    }
    if (whiteTried) return false;
    whiteTried = true;
    std::string w = brain_.LateWhite(at, list);
    if (w.empty()) return false;
    list.push_back(w);
    tried.push_back(false);
    launch(at);
    return true;
  };
  // Returns -1 to stop the timer when nothing more can be started.
  auto rearm = [&](int64_t at) { return next < list.size() || !whiteTried ? at + stagger : -1; };
  launch(t);
  int64_t timer = rearm(t);
  for (;;) {
    Dial* first = nullptr;
    for (Dial& d : dials) {
      if (!d.reported && (!first || d.end < first->end)) first = &d;
    }
    // The comparison is strict, so a dial that ends when the timer fires is handled first.
    if (timer >= 0 && (!first || timer < first->end)) {
      more(timer);
      timer = rearm(timer);
      continue;
    }
    if (!first) {
      flows_[flow].doneAt = dials.empty() ? t : dials.back().end;
      return;  // every dial failed: "no path connected"
    }
    first->reported = true;
    // Copied because launch() may grow dials and leave first dangling.
    const Dial d = *first;  // launch() below may move the dials
    tried[d.idx] = true;
    flows_[flow].tried.push_back(list[d.idx]);
    if (d.ok) {
      const Dial& w = d;
      const Dial& lead = dials.front();
      // The lead is the first dial launched. It is reported as beaten only if it was still pending
      // when another won, and that also runs checks(). If the lead failed earlier, no race is
      // noted.
      if (w.idx != lead.idx && !lead.reported) {
        push(w.end, [this, id = list[lead.idx], s = lead.start, at = w.end] {
          brain_.NoteRace(id, true, s, at);
          checks();
        });
      } else if (w.idx == lead.idx) {
        push(w.end, [this, id = list[lead.idx], s = lead.start, at = w.end] { brain_.NoteRace(id, false, s, at); });
      }
      // Abandoned dials were never tried for replay purposes.
      runSession(flow, list, tried, w.path, w.start, w.end, w.idx == 0 && c.Explore, dead, size);
      return;
    }
    // Only the first path of an exploring choice counts as exploring.
    Receipt r = base(d.path, d.start, d.end, d.idx == 0 && c.Explore, flow);
    r.End = d.end_;
    r.DownAtFail = 0;
    observe(r);
    const bool allIn = std::all_of(dials.begin(), dials.end(), [](const Dial& x) { return x.reported; });
    // After a failure the next path starts at once rather than waiting for the stagger.
    if (next < list.size() || allIn) {
      if (more(d.end)) timer = rearm(d.end);
    }
  }
}

void Sim::runSession(size_t flow, std::vector<std::string> list, std::vector<bool> tried, int path, int64_t start,
                     int64_t readyAt, bool explore, bool dead, int64_t size) {
  const Behaviour b = paths_[size_t(path)].At(start);
  const std::string& id = paths_[size_t(path)].info.ID;
  Receipt r = base(path, start, readyAt, explore, flow);
  r.WireReadyMs = readyAt - start;
  r.Up = 600;

  auto failNoAnswer = [&](int64_t at, End end) {
    r.AtMs = at;
    r.DurMs = at - start;
    r.SleptMs = slept(start, at);
    r.End = end;
    r.DownAtFail = 0;
    observe(r);
    replay(flow, std::move(list), std::move(tried), at, dead, size);
  };
  // A dead destination or a black hole answers nothing until the choice's deadline, or 6 s from
  // the dial start.
  if (dead || b.fault == Behaviour::kBlackhole) {
    const int64_t deadline = flows_[flow].choice.DeadlineMs > 0 ? flows_[flow].choice.DeadlineMs : 6000;
    failNoAnswer(start + deadline, End::Timeout);
    return;
  }
  if (b.fault == Behaviour::kResetAfter && b.resetBytes == 0) {
    // With resetBytes 0 the wire resets within at most 50 ms of being ready.
    failNoAnswer(readyAt + std::min<int64_t>(b.answerMs, 50), End::WireReset);
    return;
  }

  const int64_t fb = readyAt + b.answerMs;
  const double rate = b.bps * b.throttle;
  bool reset = b.fault == Behaviour::kResetAfter && b.resetBytes < size;
  int64_t down = reset ? b.resetBytes : size;
  // For example, 80000 bytes at 2^20 bytes/s take 76 ms.
  int64_t busyMs = std::max<int64_t>(1, int64_t(1000.0 * double(down) / rate));
  int64_t end = fb + busyMs;
  // A connection open while the computer sleeps dies; the switchboard
  // learns it on waking.
  for (const auto& [from, to] : sleeps_) {
    if (from >= end || to <= start) continue;
    if (from <= fb) {
      failNoAnswer(to + 20, End::WireReset);
      return;
    }
    reset = true;
    down = std::min<int64_t>(down, int64_t(rate * double(from - fb) / 1000));
    busyMs = from - fb;
    end = to + 20;
    break;
  }
  push(fb, [this, id, start, fb] { brain_.NoteAnswered(id, start, fb); });
  r.FirstByteMs = fb - start;
  r.AnswerMs = std::max<int64_t>(2, fb - start);
  r.Down = down;
  r.BusyDown = down;
  r.BusyMs = busyMs;
  // Noted when 256 KiB arrive before the end. At 2^20 bytes/s that is 250 ms after the first byte.
  if (down >= 262144 && fb + int64_t(1000.0 * 262144 / rate) < end) {
    const int64_t ms = std::max<int64_t>(1, int64_t(1000.0 * 262144 / rate));
    push(fb + ms, [this, id, ms, start, at = fb + ms] { brain_.NoteGoodput(id, 262144, ms, start, at); });
    r.GoodputNoted = true;
  }
  // At throttle 0.02 the rate is about 20971 bytes/s, so a transfer of 2 s or more is reported
  // slow with about 41943 bytes.
  if (rate < 32768 && busyMs >= 2000) {
    push(fb + 2000, [this, id, bytes = int64_t(rate * 2), start, at = fb + 2000] {
      brain_.NoteSlow(id, bytes, 2000, start, at);
    });
  }
  r.AtMs = end;
  r.DurMs = end - start;
  r.SleptMs = slept(start, end);
  // A reset session leaves the flow unserved and is not replayed.
  if (reset) {
    r.End = End::WireReset;
    r.DownAtFail = down;
  } else {
    r.End = End::RemoteFin;
    flows_[flow].servedBy = id;
  }
  flows_[flow].doneAt = end;
  observe(r);
}

// Takes the first untried entry in list order. Abandoned race dials were never marked tried, so
// they are retried here.
void Sim::replay(size_t flow, std::vector<std::string> list, std::vector<bool> tried, int64_t t, bool dead,
                 int64_t size) {
  size_t i = 0;
  while (i < list.size() && tried[i]) i++;
  if (i == list.size()) {
    flows_[flow].doneAt = t;
    return;
  }
  tried[i] = true;
  flows_[flow].tried.push_back(list[i]);
  const int p = find(list[i]);
  const Behaviour b = paths_[size_t(p)].At(t);
  // A failing dial here ends the flow; no further replay follows.
  if (b.fault == Behaviour::kDrop || b.fault == Behaviour::kResetHandshake) {
    const int64_t end = t + (b.fault == Behaviour::kDrop ? kDialTimeoutMs : b.dialMs);
    Receipt r = base(p, t, end, false, flow);
    r.End = b.fault == Behaviour::kDrop ? End::Timeout : End::WireReset;
    r.DownAtFail = 0;
    observe(r);
    flows_[flow].doneAt = end;
    return;
  }
  runSession(flow, std::move(list), std::move(tried), p, t, t + b.dialMs, false, dead, size);
}

// The leader at `since` is the last logged at or before it. If that was not `path`, the flow is
// counted as left at `since`. Otherwise it leaves at the first later change to any other leader,
// the empty leader included.
Leave Sim::LeftAfter(const std::string& path, int64_t since) const {
  Leave out;
  int64_t leftAt = -1;
  std::string current;
  for (const auto& [at, leader] : leaders_) {
    if (at <= since) current = leader;
  }
  if (current != path) {
    leftAt = since;
  } else {
    for (const auto& [at, leader] : leaders_) {
      if (at > since && leader != path) {
        leftAt = at;
        break;
      }
    }
  }
  if (leftAt < 0) {
    leftAt = now_;
  } else {
    out.left = true;
  }
  out.ms = leftAt - since;
  for (const FlowRecord& f : flows_) {
    // The window is closed at both ends. Failed counts every unserved flow in it, whatever path it
    // took.
    if (f.at < since || f.at > leftAt) continue;
    if (f.choice.Path == path) out.flows++;
    if (f.servedBy.empty()) out.failed++;
  }
  for (const Entry& e : brain_.J().Entries()) {
    // Finds the act only if the journal entry carries the same time at which noteLeader logged the
    // change.
    if (e.AtMs == leftAt && e.Act.rfind("lead_", 0) == 0) out.act = e.Act;
  }
  return out;
}

// Counts by arrival time in [from, to), as Served does.
int Sim::Arrived(int64_t from, int64_t to) const {
  return int(std::count_if(flows_.begin(), flows_.end(), [&](const FlowRecord& f) { return f.at >= from && f.at < to; }));
}

int Sim::Served(int64_t from, int64_t to, const std::string& by) const {
  return int(std::count_if(flows_.begin(), flows_.end(), [&](const FlowRecord& f) {
    return f.at >= from && f.at < to && !f.servedBy.empty() && (by.empty() || f.servedBy == by);
  }));
}

}  // namespace sb::brain::sim
