// The stream pump: joins a session's server connection to the application,
// moves bytes both ways and decides how the flow ended. This is the one
// place where half-closes, idle time-outs and the outcome are decided.
//
// Sessions that only have to send a header call runStream. Sessions that
// must read a protocol response first start the pumps themselves
// (PumpSet::start) and end with settleClose; sessions with pumps of their own
// report into a PumpResults and end with settle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/notifier.h"
#include "wire/idle_timer.h"
#include "wire/io.h"
#include "wire/meter.h"
#include "wire/upload.h"
#include "wire/wire.h"

namespace sb::wire {

// The stream time-outs. Tests shorten them; the defaults are the product's.
struct StreamTimes {
  // No traffic either way for this long cancels the flow.
  Duration idle = std::chrono::seconds(300);
  // Once the application has finished sending, the server has this long
  // (since the last activity) to finish.
  Duration afterUpload = std::chrono::seconds(2);
};

// The download pump's largest read.
inline constexpr size_t kDownloadMaxRead = 32768;

// Tasks started from a coroutine and awaited together. Every task must end
// before the group is destroyed (await wait()).
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `t` on the calling coroutine's executor.
  Task<void> spawn(Task<void> t);
  // Until every started task has ended.
  Task<void> wait();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Where the two pumps of one stream report how they ended; each reports once.
class PumpResults {
 public:
  void upDone(Error e);
  void downDone(Error e);

  struct Report {
    bool up;
    Error err;
  };
  // The next report, in the order they came.
  Task<Report> next();

 private:
  // At most two reports, kept in the order they came.
  std::mutex mu_;
  Report slots_[2];
  size_t count_ = 0, taken_ = 0;
  Notifier changed_;
  void put(Report r);
};

// Sends every upload chunk to the server, one write per chunk, metering it
// and touching the idle timer first. Ends with the context's error when the
// context ends, errs::kEOF when the channel is closed and drained, or the
// write error. Never half-closes the server connection.
Task<Error> pumpUp(Ctx ctx, UploadChan& up, Writer& server, Meter* meter, idleTimer* idle);

// Reads the server into a FlexBuf of kDownloadMaxRead, taking its buffer
// only once the server has sent something (an idle stream holds none), and
// hands every read to the application. A server reader with views hands its
// decoded bytes over in place instead, in one gathering write per read. A
// clean end is no error; a failed application write ends at once with
// appGone (write error); other read errors are returned.
Task<Error> pumpDown(Reader& server, Writer& app, Meter* meter, idleTimer* idle);

// Decides the outcome from the two pump results. `ctx` is the stream's own
// context and `cancel` ends it; `onUploadEnd` (may be empty) runs when the
// application finished sending. Returns only once the download pump has
// reported, so nothing writes to the application afterwards; `ctx` is always
// canceled on return.
Task<RunEnd> settle(Ctx ctx, PumpResults& res, std::function<void()> cancel, std::function<void()> onUploadEnd);

// settle, then close the closer.
Task<RunEnd> settleClose(Ctx ctx, Closer& closer, PumpResults& res, std::function<void()> cancel,
                         std::function<void()> onUploadEnd);

// Both pumps as tasks of their own, reporting into results(). join() waits for
// both to end; it must be awaited (after settle/settleClose, which end the
// stream's context so that the upload pump stops) before the objects the
// pumps use go away.
class PumpSet {
 public:
  Task<void> start(Ctx ctx, UploadChan& up, Writer& serverW, Reader& serverR, Writer& app, Meter* meter,
                   std::shared_ptr<idleTimer> idle);
  PumpResults& results() { return res_; }
  Task<void> join() { return group_.wait(); }

 private:
  PumpResults res_;
  TaskGroup group_;
};

// Joins a ready server connection to the application: an idle timer
// (times.idle, shortened to times.afterUpload once the application finished
// sending), a hook that closes the connection when the stream's context
// ends, the upload in a task of its own and the download in the caller's
// coroutine; the outcome is decided as settle decides it. `head` (may be
// empty) goes to the server before the first upload chunk, unmetered; its
// failed write ends the stream as a failed upload does. The connection is
// closed on return, and the task it started has ended. Closing `closer` must
// end pending reads and writes of `serverR` and `serverW`.
Task<RunEnd> runStream(Ctx ctx, Closer& closer, Writer& serverW, Reader& serverR, UploadChan& up, Writer& app,
                       Meter* meter, StreamTimes times = {}, std::vector<uint8_t> head = {});

}  // namespace sb::wire
