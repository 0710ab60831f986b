/*
 * Meters one attempt's bytes. Up and Down run on the pumps: they count bytes, keep the upload
 * prelude until the first download byte, and track the request waiting for an answer. tick and the
 * once-only tests run on the watch loop and read the same fields, so every member is under mu_.
 * Only the path-wide Carried counters are updated outside the lock.
 */
#include "switchboard/meter.h"

#include <algorithm>

#include "switchboard/thresholds.h"

namespace sb::switchboard {

using namespace limits;

FlowMeter::FlowMeter(NowFn now, std::shared_ptr<Carried> carried, size_t preludeCap)
    : now_(std::move(now)), carried_(std::move(carried)), preludeCap_(preludeCap) {}

void FlowMeter::setHeld(std::function<bool()> held) {
  std::lock_guard lk(mu_);
  held_ = std::move(held);
}

void FlowMeter::Up(std::span<const uint8_t> bytes) {
  int64_t n = static_cast<int64_t>(bytes.size());
  // Carried is shared by every flow on the path and is only summed, so a relaxed add before taking
  // the lock is enough.
  if (carried_) carried_->up.fetch_add(n, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  int64_t now = now_();
  up_ += n;
  lastUpAt_ = now;
  // Down resets asked_ to 0, so askedAt_ marks the first upload byte since the last answer: the
  // start of a request still waiting.
  if (asked_ == 0) askedAt_ = now;
  asked_ += n;
  if (firstUpAt_ == 0) firstUpAt_ = now;
  // The prelude is frozen once any download byte has arrived or the cap was passed. Only bytes
  // sent before the answer can be replayed.
  if (firstDownAt_ != 0 || overflow_) return;
  // A chunk that does not fit whole is dropped whole. With cap 16, 10 kept and 8 new bytes,
  // overflow_ is set and kept_ stays at 10 bytes.
  if (kept_.size() + bytes.size() > preludeCap_) {
    overflow_ = true;
    return;
  }
  kept_.insert(kept_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> FlowMeter::prelude(bool* overflowed) const {
  std::lock_guard lk(mu_);
  *overflowed = overflow_;
  return kept_;
}

void FlowMeter::Down(std::span<const uint8_t> bytes) {
  int64_t n = static_cast<int64_t>(bytes.size());
  if (carried_) carried_->down.fetch_add(n, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  int64_t now = now_();
  if (firstDownAt_ == 0) firstDownAt_ = now;
  // This counts only when an upload came after the last download, so it is a reply gap. For
  // example, up at 1000 and down at 1300 gives a gap of 300.
  if (lastDownAt_ < lastUpAt_ && now - lastUpAt_ > maxGap_) maxGap_ = now - lastUpAt_;
  // Read before feed(), so it tells whether this chunk continues a record that was already open.
  bool midRecord = tls_.inRecord();
  // The first download byte never counts, because lastDownAt_ is still 0. Each counted gap is
  // capped at kBusyCapMs.
  if (lastDownAt_ > 0 && (now - lastDownAt_ <= kBusyGapMs || midRecord)) {
    busyMs_ += std::min(now - lastDownAt_, kBusyCapMs);
    busyDown_ += n;
  }
  tls_.feed(bytes);
  down_ += n;
  lastDownAt_ = now;
  // Any download ends a stall and answers the pending request, so the ask state starts over.
  inStall_ = false;
  cutQuiet_ = 0;
  asked_ = 0;
  askedAt_ = 0;
  askNoted_ = false;
}

bool FlowMeter::inRecordLocked() const {
  // The meter's own record tracker is used unless it is off. After that comes the session's held
  // test, which may be unset.
  if (!tls_.off() && tls_.inRecord()) return true;
  return held_ && held_();
}

void FlowMeter::tick(int64_t now, int64_t stallMs) {
  std::lock_guard lk(mu_);
  // Nothing is judged before the path has answered once.
  if (firstDownAt_ == 0) return;
  bool in = inRecordLocked();
  cutQuiet_ = in ? now - lastDownAt_ : 0;
  // Only one stall is counted per quiet spell; inStall_ is cleared only by Down.
  if (inStall_) return;
  if (in && now - lastDownAt_ > stallMs) {
    inStall_ = true;
    ++stalls_;
    return;
  }
  // In-record time between ticks is capped per tick, and the bytes that arrived in that span are
  // added to it.
  if (in && tickAt_ > 0) {
    heldMs_ += std::min(now - tickAt_, kBusyCapMs);
    heldDown_ += down_ - tickDown_;
  }
  tickAt_ = now;
  tickDown_ = down_;
}

MeterSnap FlowMeter::snap() const {
  std::lock_guard lk(mu_);
  MeterSnap s;
  s.up = up_;
  s.down = down_;
  s.firstUpAt = firstUpAt_;
  s.firstDownAt = firstDownAt_;
  s.maxGap = maxGap_;
  s.busyMs = busyMs_;
  s.busyDown = busyDown_;
  s.noted = noted_;
  s.stallNoted = stallNoted_;
  s.stalls = stalls_;
  s.inStall = inStall_;
  s.asked = asked_;
  s.askedAt = askedAt_;
  s.lastUpAt = lastUpAt_;
  s.lastDownAt = lastDownAt_;
  s.heldMs = heldMs_;
  s.heldDown = heldDown_;
  s.cutQuiet = cutQuiet_;
  return s;
}

bool FlowMeter::noteOnce() {
  std::lock_guard lk(mu_);
  if (noted_ || busyDown_ < kGoodputBytes) return false;
  noted_ = true;
  return true;
}

bool FlowMeter::slowOnce() {
  std::lock_guard lk(mu_);
  // Slow means a held rate below kSlowBytesPerSec, compared by multiplying so that there is no
  // division. For example, 5000 bytes over 10000 ms is 500 bytes per second.
  if (slowNoted_ || heldMs_ < kHeldMs || heldDown_ * 1000 >= heldMs_ * kSlowBytesPerSec) return false;
  slowNoted_ = true;
  return true;
}

bool FlowMeter::stallOnce() {
  std::lock_guard lk(mu_);
  if (stallNoted_ || stalls_ == 0) return false;
  stallNoted_ = true;
  return true;
}

bool FlowMeter::unansweredOnce(int64_t now, int64_t stallMs) {
  std::lock_guard lk(mu_);
  // This shares stallNoted_ with stallOnce, so an attempt reports at most one of the two.
  if (stallNoted_ || firstDownAt_ == 0 || asked_ < kUnansweredStallBytes || now - askedAt_ < kUnansweredStallMs ||
      now - lastUpAt_ < stallMs) {
    return false;
  }
  stallNoted_ = true;
  return true;
}

bool FlowMeter::askOnce(int64_t now) {
  std::lock_guard lk(mu_);
  if (askNoted_ || firstDownAt_ == 0 || asked_ < kAskBytes || now - lastUpAt_ < kAskQuietMs || maxGap_ >= kAskQuietMs) {
    return false;
  }
  askNoted_ = true;
  return true;
}

}  // namespace sb::switchboard
