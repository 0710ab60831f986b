/*
 * Serves one client connection over a path. planRace turns the host's choice into an ordered path
 * list, and readLoop feeds later client bytes into the upload channel. Race picks the first
 * session, run drives it under a Watch ticked by a timer, and afterRun keeps unanswered client
 * bytes, reports a receipt and decides whether to dial the next untried path. Every coroutine and
 * race call holds a shared_ptr to the flow, so it outlives any pending dial. prelude_ and
 * overflow_ belong to the serving task alone.
 */
#include "switchboard/flow.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/runtime.h"
#include "switchboard/thresholds.h"
#include "switchboard/watch.h"
#include "wire/errors.h"
#include "wire/flex_buf.h"

namespace sb::switchboard {

namespace asio = boost::asio;
using namespace limits;

// clock_ reads host_ and clientIO_ wraps *client_, so host_ and client_ must stay declared before
// them in the class.
Flow::Flow(std::shared_ptr<FlowHost> host, ConnPtr client, wire::Target target, std::vector<uint8_t> prelude,
           std::string pin, std::shared_ptr<std::atomic<bool>> off)
    : host_(std::move(host)),
      clock_(host_->clock()),
      client_(std::move(client)),
      clientIO_(*client_),
      target_(std::move(target)),
      class_(brain::DstClassOf(target_.Port)),
      pin_(std::move(pin)),
      off_(std::move(off)),
      prelude_(std::move(prelude)) {}

Flow::~Flow() = default;

// ---- Client side ----

Task<void> Flow::readLoop(std::shared_ptr<Flow> f) {
  // The buffer is taken only once the client has sent something, so a quiet
  // client holds none; each read travels on with its buffer.
  wire::FlexBuf buf(16384);
  // Ends when the client read fails or the upload channel refuses a chunk. The buffer is then
  // released and up_ closed so the session sees the end of the upload.
  for (;;) {
    auto r = co_await wire::readReady(f->clientIO_, buf);
    if (!r) break;
    size_t n = *r;
    wire::Chunk c = buf.Take(n);
    buf.Done(n);
    if (!co_await f->up_.send(std::move(c))) break;
  }
  buf.Release();
  f->up_.close();
}

// ---- Serving ----

Task<void> Flow::serve(Ctx ctx) {
  // This frame stays for the whole life of the flow: what is worked out
  // between waits (the brain's choice, receipts) is done in plain functions.
  auto self = shared_from_this();
  // With no path the reader was never started, so closing the client and up_ is all there is to
  // do.
  RacePlan plan;
  if (!planRace(plan)) {
    client_->close();
    up_.close();
    co_return;
  }
  Spawn(co_await asio::this_coro::executor, readLoop(self));

  // A failed race ends the flow here; the race itself reports dial failures through dialFailed.
  RaceEnd won = co_await Race(ctx, clock_, raceCalls(), plan);
  if (won.err) {
    client_->close();
    up_.close();
    co_return;
  }
  // Only the winner starts in `tried`, so a path that raced and lost can still be picked as the
  // next one.
  std::vector<std::string> tried{won.a->path};
  auto sess = std::move(won.sess);
  auto a = std::move(won.a);
  for (;;) {
    // Taken before the run because afterRun appends what the client sent during it, and the
    // receipt must count only the bytes actually replayed on this run.
    size_t preludeLen = prelude_.size();
    RunResult rr = co_await run(ctx, sess, a, prelude_);
    if (!afterRun(*a, preludeLen, rr, ctx->done())) break;
    std::string next = nextPath(plan.list, tried);
    if (next.empty()) break;
    tried.push_back(next);
    host_->count().retries.fetch_add(1);
    // Retries are never exploratory attempts.
    a = newAttempt(next, false);
    auto d = co_await dialOne(ctx, *a);
    if (!d) {
      // A held handshake from pace is not reported as a dial failure.
      if (!is(d.error(), wire::kHandshakeHeld)) host_->observe(dialFail(*a, d.error()));
      break;
    }
    sess = std::move(*d);
  }
  client_->close();
  up_.close();
}

bool Flow::planRace(RacePlan& plan) {
  brain::Choice choice =
      pin_.empty() ? host_->pick(clock_->nowMs(), target_.Host, class_) : host_->pinned(pin_);
  if (choice.Path.empty()) return false;
  fbDeadlineMs_ = choice.DeadlineMs;
  std::vector<std::string> list{choice.Path};
  // Escape and Extra are added only when they differ from the entries already in the list.
  if (!choice.Escape.empty() && choice.Escape != choice.Path) list.push_back(choice.Escape);
  if (!choice.Extra.empty() && choice.Extra != choice.Path && choice.Extra != choice.Escape) {
    list.push_back(choice.Extra);
  }
  // Spare paths replace held ones only for unpinned flows.
  if (pin_.empty()) {
    for (auto& p : spares(list)) list.push_back(p);
  }
  plan = RacePlan(std::move(list), choice.StaggerMs, choice.Explore, !pin_.empty());
  return true;
}

bool Flow::afterRun(const Attempt& a, size_t preludeLen, const RunResult& rr, bool ended) {
  // What the client sent before this path answered goes with a replay.
  if (!overflow_) {
    bool over = false;
    // Once the kept bytes overflow the meter or exceed PreludeCap, overflow_ stays set and no
    // further replay happens. Example: cap 1000, prelude_ 700, kept 400 gives 1100 > 1000.
    std::vector<uint8_t> kept = a.m->prelude(&over);
    if (over || prelude_.size() + kept.size() > host_->cfg().PreludeCap) {
      overflow_ = true;
    } else {
      prelude_.insert(prelude_.end(), kept.begin(), kept.end());
    }
  }
  brain::Receipt rec = runReceipt(a, preludeLen, rr.outcome, rr.err, rr.cut);
  // With `off` set, nothing is reported or refreshed and no retry follows.
  if (off_ && off_->load()) return false;
  host_->observe(rec);
  if (rr.cut) {
    if (auto w = host_->wireOf(a.path)) {
      // Turns the attempt's elapsed flow-clock time into the steady-clock instant at which it
      // started.
      w->Refresh(Clock::now() - std::chrono::milliseconds(clock_->nowMs() - a.startMs));
    }
  }
  // A retry needs no downloaded byte, an Error or Canceled outcome, a live flow context and no
  // prelude overflow.
  bool retry = !rr.firstByte && (rr.outcome == wire::Outcome::Error || rr.outcome == wire::Outcome::Canceled) &&
               !ended;
  return retry && !overflow_;
}

// The first list entry not yet tried, or empty when every entry has been tried.
std::string Flow::nextPath(const std::vector<std::string>& list, const std::vector<std::string>& tried) {
  for (const auto& p : list) {
    if (std::find(tried.begin(), tried.end(), p) == tried.end()) return p;
  }
  return {};
}

// ---- Running under the watch ----

namespace {

// Ticks a watch at the times it names, from a timer on the flow's strand;
// a verdict to end the session cancels the session's context. Stopped (on
// the strand) before the watch goes away.
class WatchTicks {
 public:
  // The watch, clock and context are held by reference and must outlive these ticks.
  WatchTicks(Watch& watch, FlowClock& clock, std::shared_ptr<FlowTimer> timer, Context& sctx)
      : watch_(watch), clock_(clock), timer_(std::move(timer)), sctx_(sctx) {}
  // Stops the timer so its callback, which captures this, is not left pending.
  ~WatchTicks() { timer_->stop(); }
  WatchTicks(const WatchTicks&) = delete;
  WatchTicks& operator=(const WatchTicks&) = delete;

  // Re-arms after every tick, even after a cancel, until stop is called.
  void arm() {
    timer_->at(watch_.next(clock_.nowMs()), [this] {
      if (watch_.tick(clock_.nowMs())) sctx_.cancel();
      arm();
    });
  }
  void stop() { timer_->stop(); }

 private:
  Watch& watch_;
  FlowClock& clock_;
  std::shared_ptr<FlowTimer> timer_;
  Context& sctx_;
};

}  // namespace

// The session runs in this coroutine; the watch ticks from a timer beside it
// (no task or sleeping coroutine of its own).
Task<Flow::RunResult> Flow::run(Ctx ctx, std::shared_ptr<wire::Session> sess, std::shared_ptr<Attempt> a,
                                std::vector<uint8_t> prelude) {
  auto ex = co_await asio::this_coro::executor;
  // Replayed bytes are counted as carried up on this path before the session runs.
  if (auto c = host_->carriedOf(a->path)) c->up.fetch_add(static_cast<int64_t>(prelude.size()));
  auto sctx = Context::WithCancel(ctx);
  // For framed sessions the meter can ask whether the session is inside a record.
  if (sess->Framed()) a->m->setHeld([sess] { return sess->InRecord(); });
  // The brain's first-byte deadline is used when it is at least 1 ms; otherwise FirstByteTimeout
  // in ms.
  const int64_t deadline =
      fbDeadlineMs_ >= 1
          ? fbDeadlineMs_
          : std::chrono::duration_cast<std::chrono::milliseconds>(host_->cfg().FirstByteTimeout).count();
  // Passes 0 instead of the current time when there is nothing to replay.
  Watch watch(*host_, *a, deadline, prelude.empty() ? 0 : clock_->nowMs(), !pin_.empty());
  WatchTicks ticks(watch, *clock_, clock_->timer(ex), *sctx);
  ticks.arm();

  wire::RunEnd end = co_await sess->Run(sctx, target_, prelude, up_, clientIO_, a->m.get());
  // Ticks stop before the session context is cancelled and the meter read, so no verdict lands
  // after the run.
  ticks.stop();
  sctx->cancel();
  MeterSnap fin = a->m->snap();
  co_return RunResult{end.outcome, end.err, watch.cut(), fin.firstDownAt > 0};
}

// ---- Racing ----

std::shared_ptr<Attempt> Flow::newAttempt(const std::string& path, bool explore) {
  auto a = std::make_shared<Attempt>();
  a->path = path;
  a->explore = explore;
  a->start = clock_->instant();
  a->startMs = clock_->nowMs();
  // The meter gets its own copy of the clock pointer, the path's carried counter and PreludeCap.
  a->m = std::make_shared<FlowMeter>([c = clock_] { return c->nowMs(); }, host_->carriedOf(path),
                                     host_->cfg().PreludeCap);
  return a;
}

RaceCalls Flow::raceCalls() {
  // Dials may outlive the race (and a canceled one the flow's serving task):
  // each call keeps the flow.
  auto self = shared_from_this();
  RaceCalls c;
  c.attempt = [self](const std::string& path, bool explore) { return self->newAttempt(path, explore); };
  c.dial = [self](Ctx ctx, Attempt& a) { return self->dialOne(std::move(ctx), a); };
  c.lateWhite = [self](std::vector<std::string>& list) { return self->lateWhite(list); };
  c.dialFailed = [self](const Attempt& a, const Error& err) { self->host_->observe(self->dialFail(a, err)); };
  c.noteRace = [self](const std::string& first, bool lost, int64_t startMs, int64_t now) {
    self->host_->noteRace(first, lost, startMs, now);
  };
  return c;
}

Task<Result<std::shared_ptr<wire::Session>>> Flow::dialOne(Ctx ctx, Attempt& a) {
  auto w = host_->wireOf(a.path);
  if (!w) co_return Error::New("no wire");
  // A second try happens only when the first failed because the network epoch ended while the
  // flow's context was still live.
  for (int tryNo = 0; tryNo < 2; ++tryNo) {
    if (Error e = co_await pace(ctx, a.path); e) co_return e;
    a.dialAt = clock_->nowMs();
    // The dial ends with its time-out, the flow, or the network epoch.
    auto epoch = host_->epoch();
    auto dctx = Context::WithTimeout(ctx, host_->cfg().DialTimeout);
    // Released after the dial so a later epoch end no longer touches dctx; dctx is then cancelled
    // to end its time-out.
    auto link = epoch->onCancel([dctx] { dctx->cancel(); });
    auto r = co_await w->Dial(dctx);
    link.release();
    dctx->cancel();
    if (r) {
      a.readyMs = clock_->nowMs();
      co_return std::move(*r);
    }
    bool epochEnded = epoch->done() && !ctx->done();
    if (tryNo == 0 && epochEnded) continue;
    co_return r.error();
  }
  co_return Error::New("no path connected");
}

Task<Error> Flow::pace(Ctx ctx, std::string path) {
  auto w = host_->wireOf(path);
  if (!w || !w->NeedsHandshake()) co_return Error();
  if (w->HandshakeHeld()) co_return wire::kHandshakeHeld;
  // A start slot per server name and address from the brain's governor.
  int64_t now = clock_->nowMs();
  int64_t slot = host_->acquireSlot(path, now);
  // A slot at or before now means no wait, and nothing is counted as paced.
  if (slot <= now) co_return Error();
  Error e = co_await clock_->sleepUntil(ctx, slot);
  int64_t waited = clock_->nowMs() - now;
  Counters& n = host_->count();
  n.paced.fetch_add(1);
  n.pacedMs.fetch_add(waited);
  int64_t max = n.pacedMaxMs.load();
  // Raises pacedMaxMs without a lock; a failed compare_exchange_weak reloads `max` and the loop
  // stops once waited is no longer larger.
  while (waited > max && !n.pacedMaxMs.compare_exchange_weak(max, waited)) {
  }
  // If the sleep fails the slot is handed back; on success it is kept for the dial.
  if (e) {
    host_->releaseSlot(path, slot);
    co_return e;
  }
  co_return Error();
}

bool Flow::held(const std::string& path) {
  auto w = host_->wireOf(path);
  if (!w || !w->NeedsHandshake()) return false;
  return w->HandshakeHeld();
}

// Asks for one non-held escape per held path in the list. Held escapes go on `tried` so they are
// not offered again, and an empty answer stops the search early.
std::vector<std::string> Flow::spares(const std::vector<std::string>& list) {
  size_t need = 0;
  for (const auto& p : list) need += held(p) ? 1 : 0;
  std::vector<std::string> out;
  if (need == 0) return out;
  std::vector<std::string> tried = list;
  while (out.size() < need) {
    std::string e = host_->escape(clock_->nowMs(), tried);
    if (e.empty()) break;
    tried.push_back(e);
    if (!held(e)) out.push_back(e);
  }
  return out;
}

std::string Flow::lateWhite(std::vector<std::string>& list) {
  // A held answer is put on the list (so it is not offered again) and the
  // brain is asked once more.
  for (;;) {
    // Repeats until the brain answers empty or with a path that is not held.
    std::string w = host_->lateWhite(clock_->nowMs(), list);
    if (w.empty() || !held(w)) return w;
    list.push_back(w);
  }
}

// ---- Receipts ----

brain::Receipt Flow::base(const Attempt& a, int64_t now) const {
  brain::Receipt r;
  // -1 marks a time that is not known.
  r.WireReadyMs = -1;
  r.FirstByteMs = -1;
  r.DownAtFail = -1;
  r.Path = a.path;
  r.AtMs = now;
  r.Dst = target_.Host;
  r.DstClass = class_;
  r.Explore = a.explore;
  r.DurMs = now - a.startMs;
  r.SleptMs = clock_->sleptMs(a.start);
  // readyMs is set only by a successful dial.
  if (a.readyMs > 0) r.WireReadyMs = a.readyMs - a.startMs;
  return r;
}

brain::Receipt Flow::dialFail(const Attempt& a, const Error& err) const {
  brain::Receipt r = base(a, clock_->nowMs());
  // A deadline or time-out ends as Timeout; every other dial error ends as WireReset.
  bool deadline = is(err, errs::kDeadlineExceeded) || is(err, errs::kTimeout);
  r.End = deadline ? brain::End::Timeout : brain::End::WireReset;
  r.DownAtFail = r.Down;
  return r;
}

brain::Receipt Flow::runReceipt(const Attempt& a, size_t preludeLen, wire::Outcome o, const Error& err,
                                bool cut) const {
  int64_t now = clock_->nowMs();
  brain::Receipt r = base(a, now);
  MeterSnap m = a.m->snap();
  // Up counts the replayed prelude plus what the meter saw go up.
  r.Up = static_cast<int64_t>(preludeLen) + m.up;
  r.Down = m.down;
  r.MaxGapMs = m.maxGap;
  r.BusyMs = m.busyMs;
  r.BusyDown = m.busyDown;
  r.GoodputNoted = m.noted;
  r.Stalls = m.stalls;
  r.StallNoted = m.stallNoted;
  if (m.firstDownAt > 0) {
    r.FirstByteMs = m.firstDownAt - a.startMs;
    // AnswerMs is measured from dial start only when a prelude was sent; values under kMinAnswerMs
    // become 1.
    if (preludeLen > 0 && a.dialAt > 0) {
      r.AnswerMs = m.firstDownAt - a.dialAt;
      if (r.AnswerMs < kMinAnswerMs) r.AnswerMs = 1;
    }
  }
  // Unanswered: at least kUnansweredBytes were asked for and more than kUnansweredAfterMs passed
  // since askedAt.
  bool unanswered = m.asked >= kUnansweredBytes && now - m.askedAt > kUnansweredAfterMs;
  switch (o) {
    case wire::Outcome::RemoteFin:
      r.End = brain::End::RemoteFin;
      break;
    case wire::Outcome::ClientFin:
      r.End = (m.inStall || unanswered) ? brain::End::StallAbandon : brain::End::LocalClose;
      break;
    case wire::Outcome::Canceled:
      r.End = cut ? brain::End::Timeout
                  : (unanswered || a.condemned) ? brain::End::StallAbandon : brain::End::LocalClose;
      break;
    default:
      r.End = brain::End::WireReset;
      // A dead transport also clears WireReadyMs, even when the dial succeeded.
      if (is(err, wire::kTransportDead)) r.WireReadyMs = -1;
  }
  // DownAtFail records bytes downloaded at failure only for failing ends.
  if (r.End == brain::End::WireReset || r.End == brain::End::StallAbandon || r.End == brain::End::Timeout) {
    r.DownAtFail = r.Down;
  }
  r.DstRefused = is(err, wire::kTargetRefused);
  return r;
}

}  // namespace sb::switchboard
