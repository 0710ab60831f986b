// The watch over one attempt's session: ticking over the attempt's meter, it
// decides whether the path answered, stalls inside a record, leaves a request
// unanswered or is throttled, notes what it sees to the brain, and says when
// the session should be ended. It does no I/O and keeps no timer: whoever
// runs the session calls tick() at the times next() names.
#pragma once

#include <cstdint>

#include "switchboard/host.h"
#include "switchboard/race.h"

namespace sb::switchboard {

class Watch {
 public:
  // `deadlineMs`: the first-byte deadline. `fbStartMs`: when the client's
  // first bytes went out (0: not yet; the meter's first upload then starts
  // the deadline). `pinned`: a sweep probe, whose slowness is not noted.
  // The host and the attempt must outlive the watch.
  Watch(FlowHost& host, Attempt& a, int64_t deadlineMs, int64_t fbStartMs, bool pinned);

  // Wall-clock millisecond of the next tick after `now`: the next multiple of
  // the current period.
  int64_t next(int64_t now) const;

  // One tick at wall-clock millisecond `now`; true when the session should
  // end (the verdict may be repeated on later ticks).
  bool tick(int64_t now);

  // The session was ended by the first-byte deadline or across a suspension.
  bool cut() const { return cut_; }
  int64_t periodMs() const { return period_; }

 private:
  FlowHost& host_;
  Attempt& a_;
  const int64_t deadline_;
  const bool pinned_;
  int64_t fbStart_;
  int64_t period_;
  bool answered_ = false;
  bool fast_ = false;
  bool cut_ = false;
  int64_t wake_ = 0;       // the last suspension was noticed (0: none)
  int64_t lastSlept_ = 0;  // sleep since the attempt's start, at the last tick
};

}  // namespace sb::switchboard
