/*
 * Judges one attempt on a path at each tick of its watch: it reads the attempt's meter, reports
 * answers, stalls, unanswered asks, goodput and slowness to the host, and returns true when the
 * caller should end the attempt. The tick period starts fast, turns slow once the path answers,
 * and switches back when the meter looks troubled. The computer's sleep is tracked between ticks
 * so that a suspension is not taken for a bad path.
 */
#include "switchboard/watch.h"

#include <algorithm>

#include "switchboard/thresholds.h"

namespace sb::switchboard {

using namespace limits;

Watch::Watch(FlowHost& host, Attempt& a, int64_t deadlineMs, int64_t fbStartMs, bool pinned)
    : host_(host), a_(a), deadline_(deadlineMs), pinned_(pinned), fbStart_(fbStartMs), period_(kFastTickMs) {}

// Rounds up to the next multiple of the period: with period 250 and now 1100, the next tick is at
// 1250.
int64_t Watch::next(int64_t now) const { return (now / period_ + 1) * period_; }

bool Watch::tick(int64_t now) {
  FlowMeter& meter = *a_.m;
  MeterSnap m = meter.snap();
  // Without a given start, the first-byte deadline counts from the first upload byte.
  if (fbStart_ == 0 && m.firstUpAt > 0) fbStart_ = m.firstUpAt;
  // A suspension of the computer shows as sleep that grew by kCalmSleptMs
  // or more since the last tick; sleep spread over many ticks is not one.
  int64_t slept = host_.clock()->sleptMs(a_.start);
  if (slept - lastSlept_ >= kCalmSleptMs) wake_ = now;
  lastSlept_ = slept;
  bool calm = slept < kCalmSleptMs;

  if (m.firstDownAt == 0) {
    // cut_ lets the first-byte deadline end the attempt only once; later ticks without a download
    // return false.
    if (fbStart_ > 0 && now > fbStart_ + deadline_ && !cut_) {
      cut_ = true;
      return true;
    }
    return false;
  }
  if (!answered_) {
    answered_ = true;
    period_ = kSlowTickMs;
    if (calm) host_.noteAnswered(a_.path, a_.startMs);
  }
  // After a suspension, flows that do not survive it are ended.
  if (wake_ > 0 && m.asked > 0 && now - std::max(m.lastUpAt, wake_) >= deadline_) {
    // Recording the loss at now also ends other attempts on this path that got no download since
    // the wake-up (the check below).
    host_.markLost(a_.path, now);
    cut_ = true;
    return true;
  }
  if (wake_ > 0 && m.lastDownAt < wake_ && host_.lostAt(a_.path) >= wake_) return true;

  const int64_t stallMs = host_.cfg().StallMs;
  meter.tick(now, stallMs);
  // Snapped again because meter.tick updates the quiet, stall and held figures.
  m = meter.snap();
  bool nowFast = m.cutQuiet >= kFastQuietMs || (m.asked >= kFastAskedBytes && now - m.askedAt >= kFastAskedFromMs &&
                                                now - m.askedAt < kFastAskedUntilMs);
  if (nowFast != fast_) {
    fast_ = nowFast;
    period_ = fast_ ? kFastTickMs : kSlowTickMs;
  }
  if (calm && (meter.stallOnce() || meter.unansweredOnce(now, stallMs))) host_.noteStall(a_.path, a_.startMs);
  m = meter.snap();
  if (m.inStall || (m.asked > 0 && now - m.askedAt >= deadline_)) {
    if (host_.tripped(a_.path, now)) {
      a_.condemned = true;
      return true;
    }
  }
  if (!pinned_ && calm && meter.askOnce(now)) host_.noteUnanswered(a_.path, a_.startMs);
  // Multiplied rather than divided: heldMs 2000 with heldDown 60000 gives 60,000,000 < 65,536,000,
  // so the path is slow.
  bool heldSlow = !pinned_ && m.heldMs >= kHeldMs && m.heldDown * 1000 < m.heldMs * kSlowBytesPerSec &&
                  !host_.leaderHeld(now);
  int64_t lost = host_.probeLost(a_.path);
  // Any probe loss condemns a held-slow attempt; a loss since this attempt began also condemns a
  // long-waiting ask or silence.
  if ((heldSlow && lost > 0) ||
      (lost >= a_.startMs &&
       ((m.asked > 0 && now - m.askedAt >= kProbeLostWaitMs) || m.cutQuiet >= kProbeLostWaitMs || heldSlow))) {
    a_.condemned = true;
    return true;
  }
  if (meter.noteOnce()) host_.noteGoodput(a_.path, m.busyDown, m.busyMs, a_.startMs);
  if (!pinned_ && calm && meter.slowOnce()) host_.noteSlow(a_.path, m.heldDown, m.heldMs, a_.startMs);
  return false;
}

}  // namespace sb::switchboard
