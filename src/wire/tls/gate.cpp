/*
 * Implements the handshake gate and the watcher slot. reserveSlot picks a start time under the
 * mutex and records it in the name's slot list. reserve then sleeps outside the lock, and gives
 * the slot back if the wait ends early. begin and done bracket the handshake itself, and done
 * records failures that later hold back a different fingerprint. Slots stay in ascending order
 * because each new start is at least the latest slot plus the spacing. The clock, jitter and sleep
 * come from Hooks, so tests can replace them.
 */
#include "wire/tls/gate.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "core/runtime.h"

namespace sb::wire {

namespace {

HsGate::Hooks SystemHooks() {
  HsGate::Hooks h;
  h.now = [] { return Clock::now(); };
  // Draws Duration ticks from zero up to one tick short of a second; each thread keeps its own
  // generator, seeded once from random_device, so no lock is needed.
  h.jitter = [] {
    thread_local std::mt19937_64 r{std::random_device{}()};
    return Duration(std::uniform_int_distribution<int64_t>(0, std::chrono::duration_cast<Duration>(
                                                                   std::chrono::seconds(1)).count() - 1)(r));
  };
  // Turns the absolute time into a relative sleep on the real clock.
  h.sleepUntil = [](const Ctx& ctx, TimePoint t) -> Task<Error> {
    return Sleep(ctx, t - Clock::now());
  };
  return h;
}

int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string NormalFingerprint(const std::string& fp) {
  // Empty and any capitalisation of chrome become the same spelling, so failure locks compare like
  // with like.
  if (fp.empty()) return "chrome";
  std::string o = fp;
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

void HandshakeWatch::set(HandshakeWatcher fn) {
  // The shared_ptr is made before the lock is taken; report copies it under the lock and calls it
  // outside, so a watcher replaced mid-call stays alive until its call returns.
  auto p = fn ? std::make_shared<const HandshakeWatcher>(std::move(fn)) : nullptr;
  std::lock_guard lk(mu_);
  fn_ = std::move(p);
}

void HandshakeWatch::report(const std::string& pathID, int64_t gapMs, HandshakeEnd end) const {
  std::shared_ptr<const HandshakeWatcher> fn;
  {
    std::lock_guard lk(mu_);
    fn = fn_;
  }
  if (fn) (*fn)(pathID, gapMs, end);
}

HsGate::HsGate() : hooks_(SystemHooks()) {}
HsGate::HsGate(Hooks hooks) : hooks_(std::move(hooks)) {}

bool HsGate::locked(const Name& n, const std::string& fp, TimePoint now) const {
  // No recorded failure, or one at least kLock (600 s) old, locks nothing; within that time only a
  // fingerprint other than the failed one is held, so the same fingerprint may retry.
  if (n.failAt == TimePoint{} || now - n.failAt >= kLock) return false;
  return NormalFingerprint(fp) != n.failFP;
}

Result<TimePoint> HsGate::reserveSlot(const Ctx& ctx, const std::string& name, const std::string& fp) {
  std::lock_guard lk(mu_);
  Name& n = names_[name];
  TimePoint now = hooks_.now();
  if (locked(n, fp, now)) return kHandshakeHeld;
  // Slots that began a window (60 s) or more ago no longer count.
  std::erase_if(n.slots, [&](TimePoint s) { return now - s >= kWindow; });
  TimePoint start = now;
  if (!n.slots.empty()) {
    // Each start is at least one spacing plus jitter after the latest slot: latest 39.5 s, now 40
    // s, jitter 0.3 s gives start 40.8 s.
    TimePoint cand = n.slots.back() + kSpacing + hooks_.jitter();
    if (cand > start) start = cand;
  }
  size_t per = size_t(n.perWindow());
  // With a full window, wait until the oldest of the last perWindow slots leaves it: limit 4,
  // slots at 0, 10, 20, 30 s, now 40 s gives start 60 s, a 20 s wait above kMaxWait, so held.
  if (n.slots.size() >= per) {
    TimePoint cand = n.slots[n.slots.size() - per] + kWindow;
    if (cand > start) start = cand;
  }
  Duration wait = start - now;
  TimePoint dl = ctx ? ctx->deadline() : kNoDeadline;
  if (wait > kMaxWait || (dl != kNoDeadline && dl < start)) return kHandshakeHeld;
  // Recorded before any wait so concurrent reservations for the name space themselves after it.
  n.slots.push_back(start);
  return start;
}

Task<Result<TimePoint>> HsGate::reserve(const Ctx& ctx, const std::string& name, const std::string& fp) {
  auto start = reserveSlot(ctx, name, fp);
  if (!start) co_return start;
  if (*start > hooks_.now()) {
    Error e = co_await hooks_.sleepUntil(ctx, *start);
    // A wait cut short frees its slot so it no longer delays later handshakes.
    if (e || (ctx && ctx->done())) {
      cancel(name, *start);
      co_return e ? e : ctx->err();
    }
  }
  co_return start;
}

void HsGate::cancel(const std::string& name, TimePoint start) {
  std::lock_guard lk(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return;
  auto& s = it->second.slots;
  if (auto p = std::find(s.begin(), s.end(), start); p != s.end()) s.erase(p);
}

int64_t HsGate::begin(const std::string& name) {
  std::lock_guard lk(mu_);
  Name& n = names_[name];
  TimePoint now = hooks_.now();
  // A negative gap, from a clock that went back, is clamped to 0.
  int64_t gap = n.last == TimePoint{} ? -1 : std::max<int64_t>(0, Millis(now - n.last));
  n.last = now;
  return gap;
}

std::optional<HandshakeEnd> HsGate::done(const Ctx& ctx, const std::string& name, const std::string& fp,
                                         bool viaRelay, const Error& err) {
  HandshakeEnd end = HandshakeDone;
  if (err) {
    // A handshake its caller canceled says nothing about the path.
    if (err.is(errs::kCanceled) || (ctx && ctx->done() && ctx->err().is(errs::kCanceled))) return std::nullopt;
    // Deadline and timeout errors count as timed out, every other error as failed.
    end = err.is(errs::kDeadlineExceeded) || err.is(errs::kTimeout) ? HandshakeTimedOut : HandshakeFailed;
    // Relayed failures start no lock; success records nothing and leaves an earlier lock in place.
    if (!viaRelay) {
      std::lock_guard lk(mu_);
      Name& n = names_[name];
      n.failAt = hooks_.now();
      n.failFP = NormalFingerprint(fp);
    }
  }
  return end;
}

bool HsGate::held(const std::string& name, const std::string& fp) {
  std::lock_guard lk(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return false;
  const Name& n = it->second;
  TimePoint now = hooks_.now();
  if (locked(n, fp, now)) return true;
  // The same test as reserveSlot, without spacing, jitter, deadline or pruning: held only when the
  // window limit would push the start more than kMaxWait away.
  size_t recent = size_t(std::count_if(n.slots.begin(), n.slots.end(), [&](TimePoint s) { return now - s < kWindow; }));
  size_t per = size_t(n.perWindow());
  if (recent < per) return false;
  return n.slots[n.slots.size() - per] + kWindow - now > kMaxWait;
}

void HsGate::allow(const std::string& name, int n) {
  std::lock_guard lk(mu_);
  Name& e = names_[name];
  // Only raises; a lower n leaves the limit as it is.
  if (e.limit < n) e.limit = n;
}

void HsGate::forget() {
  std::lock_guard lk(mu_);
  std::map<std::string, Name> fresh;
  // Keeps just raised limits; every name's last start, slots and failure are dropped.
  for (auto& [k, v] : names_)
    if (v.limit > 0) fresh[k].limit = v.limit;
  names_ = std::move(fresh);
}

}  // namespace sb::wire
