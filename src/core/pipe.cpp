/*
 * Builds a pair of connected in-memory Conn ends over one Shared block, guarded by one mutex and
 * woken by one Notifier. A writer parks its span in its own lane and waits until the reader has
 * copied all of it; the reader copies straight from that span into its buffer. Every state change,
 * including close, shut, drained lanes and deadline alarms, calls notifyAll, and each waiting loop
 * re-checks everything under the mutex. The epoch is read before the check, so a change in between
 * is not missed.
 */
#include "core/pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/alarm.h"

namespace sb {
namespace {

// One direction of the pipe: the writer parks its buffer here until the
// reader has taken all of it.
struct Lane {
  // Points into the writer's own buffer, which stays valid because write does not return until the
  // lane is given up.
  std::span<const uint8_t> pending;
  size_t taken = 0;
  bool writing = false;   // a writer owns `pending`
  bool shut = false;      // the writing end closed its write side
};

struct Shared {
  std::mutex mu;
  Notifier changed;
  // End 0 writes lanes[0] and reads lanes[1]; end 1 the reverse.
  Lane lanes[2];           // lanes[i]: written by end i, read by end 1-i
  bool closed[2] = {false, false};
  TimePoint readDeadline[2] = {kNoDeadline, kNoDeadline};
  TimePoint writeDeadline[2] = {kNoDeadline, kNoDeadline};
};

// kNoDeadline never passes; any other time has passed once the clock reaches it.
bool Passed(TimePoint t) { return t != kNoDeadline && Clock::now() >= t; }

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), me_(side) {}
  ~PipeEnd() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    Lane& in = s_->lanes[1 - me_];
    for (;;) {
      uint64_t seen = s_->changed.epoch();
      {
        std::lock_guard lk(s_->mu);
        if (s_->closed[me_]) co_return errs::kClosedPipe;
        if (Passed(s_->readDeadline[me_])) co_return errs::kTimeout;
        // Pending bytes are handed out before the EOF check below, so a shut or closed writer's
        // last data is still read.
        if (in.writing && in.taken < in.pending.size()) {
          // A short buffer takes part of the span; for example a 10-byte write read with a 4-byte
          // buffer gives 4, 4, then 2.
          size_t n = std::min(buf.size(), in.pending.size() - in.taken);
          std::memcpy(buf.data(), in.pending.data() + in.taken, n);
          in.taken += n;
          // The writer waits for taken to reach the full size, so it is woken only when the lane
          // is drained.
          if (in.taken == in.pending.size()) s_->changed.notifyAll();
          co_return n;
        }
        if (in.shut || s_->closed[1 - me_]) co_return errs::kEOF;
      }
      co_await s_->changed.wait(seen);
    }
  }

  Task<Error> write(std::span<const uint8_t> data) override {
    Lane& out = s_->lanes[me_];
    // Take the lane (one writer at a time), then wait until it is drained.
    bool mine = false;
    for (;;) {
      uint64_t seen = s_->changed.epoch();
      {
        std::lock_guard lk(s_->mu);
        // A writer that already owns the lane gives it up and wakes others before failing, so the
        // reader stops seeing the span.
        if (s_->closed[me_] || out.shut) {
          if (mine) out.writing = false, out.pending = {};
          if (mine) s_->changed.notifyAll();
          co_return errs::kClosedPipe;
        }
        if (s_->closed[1 - me_]) {
          // Everything was read before the other end closed: the write
          // went through, as on a socket.
          bool delivered = mine && out.taken == out.pending.size();
          if (mine) out.writing = false, out.pending = {};
          if (delivered) co_return Error();
          co_return errs::kClosedPipe;
        }
        if (Passed(s_->writeDeadline[me_])) {
          if (mine) {
            out.writing = false, out.pending = {};
            s_->changed.notifyAll();
          }
          co_return errs::kTimeout;
        }
        if (!mine && !out.writing) {
          // An empty write completes at once without taking the lane, so a reader never wakes for
          // zero bytes.
          if (data.empty()) co_return Error();
          out.writing = true;
          out.pending = data;
          out.taken = 0;
          mine = true;
          // Wakes the reader that may be waiting for data in this lane.
          s_->changed.notifyAll();
        } else if (mine && out.taken == out.pending.size()) {
          out.writing = false;
          out.pending = {};
          s_->changed.notifyAll();
          co_return Error();
        }
      }
      co_await s_->changed.wait(seen);
    }
  }

  Task<Error> closeWrite() override { co_return shut(); }

  // Only the first call has effect; the notify makes both ends' waiting reads and writes re-check
  // and fail or see EOF.
  void close() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed[me_]) return;
    s_->closed[me_] = true;
    readAlarm_.cancel();
    writeAlarm_.cancel();
    s_->changed.notifyAll();
  }

  void setReadDeadline(TimePoint t) override { setDeadline(t, s_->readDeadline[me_], readAlarm_); }
  void setWriteDeadline(TimePoint t) override { setDeadline(t, s_->writeDeadline[me_], writeAlarm_); }

  std::string localAddress() const override { return me_ == 0 ? "pipe:0" : "pipe:1"; }
  std::string remoteAddress() const override { return me_ == 0 ? "pipe:1" : "pipe:0"; }

 private:
  Error shut() {
    std::lock_guard lk(s_->mu);
    if (s_->closed[me_]) return errs::kClosedPipe;
    s_->lanes[me_].shut = true;
    s_->changed.notifyAll();
    return Error();
  }

  // The alarm holds only a weak pointer, so it does not keep Shared alive; the immediate notify
  // makes waiters re-check at once, which matters when the new deadline has already passed or was
  // lifted.
  void setDeadline(TimePoint t, TimePoint& slot, Alarm& alarm) {
    std::lock_guard lk(s_->mu);
    slot = t;
    alarm.cancel();
    if (t != kNoDeadline) {
      std::weak_ptr<Shared> weak = s_;
      alarm = Alarm(t, [weak] {
        if (auto s = weak.lock()) s->changed.notifyAll();
      });
    }
    s_->changed.notifyAll();
  }

  std::shared_ptr<Shared> s_;
  int me_;
  Alarm readAlarm_;
  Alarm writeAlarm_;
};

}  // namespace

// Both ends share ownership of Shared; it lives until both are destroyed.
std::pair<ConnPtr, ConnPtr> Pipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_unique<PipeEnd>(s, 0), std::make_unique<PipeEnd>(s, 1)};
}

}  // namespace sb
