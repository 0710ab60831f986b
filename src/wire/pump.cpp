#include "wire/pump.h"

#include <boost/asio/this_coro.hpp>

#include "core/runtime.h"
#include "wire/errors.h"
#include "wire/flex_buf.h"

namespace sb::wire {

namespace asio = boost::asio;

// ---- TaskGroup ----

struct TaskGroup::State {
  std::mutex mu;
  size_t running = 0;
  Notifier changed;
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}
TaskGroup::~TaskGroup() = default;

Task<void> TaskGroup::spawn(Task<void> t) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(s_->mu);
    ++s_->running;
  }
  // The completion keeps the state alive: it runs after the task, possibly
  // when the waiter has already gone on.
  Spawn(ex, std::move(t), [s = s_] {
    {
      std::lock_guard lk(s->mu);
      --s->running;
    }
    s->changed.notifyAll();
  });
}

Task<void> TaskGroup::wait() {
  std::shared_ptr<State> s = s_;
  for (;;) {
    uint64_t seen = s->changed.epoch();
    {
      std::lock_guard lk(s->mu);
      if (s->running == 0) co_return;
    }
    co_await s->changed.wait(seen);
  }
}

// ---- PumpResults ----

void PumpResults::put(Report r) {
  {
    std::lock_guard lk(mu_);
    if (count_ == 2) return;  // each pump reports once
    slots_[count_++] = std::move(r);
  }
  changed_.notifyAll();
}

void PumpResults::upDone(Error e) { put(Report{true, std::move(e)}); }
void PumpResults::downDone(Error e) { put(Report{false, std::move(e)}); }

Task<PumpResults::Report> PumpResults::next() {
  for (;;) {
    uint64_t seen = changed_.epoch();
    {
      std::lock_guard lk(mu_);
      // Each pump reports once, so a third call would wait for ever.
      if (taken_ == 2) co_return Report{false, errs::kClosed};
      if (taken_ < count_) co_return std::move(slots_[taken_++]);
    }
    co_await changed_.wait(seen);
  }
}

// ---- pumps ----

Task<Error> pumpUp(Ctx ctx, UploadChan& up, Writer& server, Meter* meter, idleTimer* idle) {
  for (;;) {
    auto c = co_await up.recv(ctx);
    if (!c) co_return c.error();
    if (meter) meter->Up(c->bytes());
    if (idle) idle->touch();
    if (Error e = co_await server.write(c->bytes())) co_return e;
  }
}

namespace {

// The server's reader decodes in place: its views go to the application in
// one gathering write, with no copy in between.
Task<Error> pumpDownViews(Reader& server, Writer& app, Meter* meter, idleTimer* idle) {
  for (;;) {
    auto v = co_await server.readViews();
    if (!v) {
      if (v.error().is(errs::kEOF)) co_return Error();
      co_return v.error();
    }
    if (idle) idle->touch();
    if (meter) {
      for (auto part : *v) meter->Down(part);
    }
    if (Error e = co_await app.writeGather(*v); e) co_return appGone(e);
  }
}

}  // namespace

Task<Error> pumpDown(Reader& server, Writer& app, Meter* meter, idleTimer* idle) {
  if (server.hasViews()) co_return co_await pumpDownViews(server, app, meter, idle);
  FlexBuf buf(kDownloadMaxRead);  // returns its buffers to the pools on every exit
  for (;;) {
    auto n = co_await readReady(server, buf);
    if (!n) {
      if (n.error().is(errs::kEOF)) co_return Error();
      co_return n.error();
    }
    std::span<uint8_t> got = buf.window().first(*n);
    if (idle) idle->touch();
    if (meter) meter->Down(got);
    if (Error e = co_await app.write(got)) co_return appGone(e);
    buf.Done(*n);
  }
}

// ---- settle ----

Task<RunEnd> settle(Ctx ctx, PumpResults& res, std::function<void()> cancel, std::function<void()> onUploadEnd) {
  bool appFinished = false;
  for (;;) {
    PumpResults::Report r = co_await res.next();
    if (r.up) {
      if (!r.err || r.err.is(errs::kEOF)) {
        if (onUploadEnd) onUploadEnd();
        appFinished = true;
        continue;
      }
      if (!ctx->done()) {
        cancel();
        // The download pump may still be writing to the application.
        while ((co_await res.next()).up) {
        }
        co_return RunEnd{Outcome::Error, r.err};
      }
      continue;  // canceled already: the download result decides
    }
    Error ctxErr = ctx->err();
    cancel();
    const Error& e = r.err;
    if (!e || e.is(errs::kEOF)) co_return RunEnd{appFinished ? Outcome::ClientFin : Outcome::RemoteFin, Error()};
    if (ctxErr) co_return RunEnd{Outcome::Canceled, ctxErr};
    if (is(e, kAppGone)) co_return RunEnd{Outcome::ClientFin, Error()};
    co_return RunEnd{Outcome::Error, e};
  }
}

Task<RunEnd> settleClose(Ctx ctx, Closer& closer, PumpResults& res, std::function<void()> cancel,
                         std::function<void()> onUploadEnd) {
  RunEnd end = co_await settle(std::move(ctx), res, std::move(cancel), std::move(onUploadEnd));
  closer.close();
  co_return end;
}

// ---- PumpSet ----

namespace {

Task<void> upTask(Ctx ctx, UploadChan& up, Writer& server, Meter* meter, std::shared_ptr<idleTimer> idle,
                  PumpResults& res) {
  Error e = co_await pumpUp(std::move(ctx), up, server, meter, idle.get());
  res.upDone(std::move(e));
}

Task<void> downTask(Reader& server, Writer& app, Meter* meter, std::shared_ptr<idleTimer> idle, PumpResults& res) {
  Error e;
  if (server.hasViews()) {
    e = co_await pumpDownViews(server, app, meter, idle.get());  // one coroutine frame less per stream
  } else {
    e = co_await pumpDown(server, app, meter, idle.get());
  }
  res.downDone(std::move(e));
}

// Closes the connection as soon as the stream's context ends: that is what
// ends a read that is waiting for the server. A hook rather than a task of
// its own, so a stream costs no extra coroutine; the hook may run on any
// thread, so it reaches the closer only through this lock, which the stream
// takes back before it returns.
class CloseOnCancel {
 public:
  CloseOnCancel(const Ctx& ctx, Closer& closer) : s_(std::make_shared<Shared>(&closer)) {
    hook_ = ctx->onCancel([s = s_] {
      std::lock_guard lk(s->mu);
      if (s->closer) s->closer->close();
    });
  }
  ~CloseOnCancel() { stop(); }
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

  // After this the hook no longer touches the closer.
  void stop() {
    hook_.release();
    std::lock_guard lk(s_->mu);
    s_->closer = nullptr;
  }

 private:
  struct Shared {
    explicit Shared(Closer* c) : closer(c) {}
    std::mutex mu;
    Closer* closer;
  };
  std::shared_ptr<Shared> s_;
  CancelHook hook_;
};

}  // namespace

Task<void> PumpSet::start(Ctx ctx, UploadChan& up, Writer& serverW, Reader& serverR, Writer& app, Meter* meter,
                          std::shared_ptr<idleTimer> idle) {
  co_await group_.spawn(upTask(std::move(ctx), up, serverW, meter, idle, res_));
  co_await group_.spawn(downTask(serverR, app, meter, std::move(idle), res_));
}

// ---- runStream ----

namespace {

// What runStream's upload task tells the stream: how it ended and whether it
// has let go of the stream's objects. Shared, because the task's last
// notification may still be running when the stream goes on.
struct UpEnd {
  std::mutex mu;
  bool appFinished = false;  // the application finished sending
  bool failed = false;       // a write failed while the stream was live
  Error err;                 // that write's error
  bool ended = false;        // the task no longer touches the stream's objects
  Notifier changed;
};

// The upload half of runStream, in one coroutine: sends the head and every
// chunk, and at
// the end of the application's data shortens the idle time-out; a failed
// write while the stream is live ends the stream (its context), and the
// download side then reports the failure.
Task<void> streamUp(Ctx ctx, UploadChan& up, Writer& server, Meter* meter, std::shared_ptr<idleTimer> idle,
                    Duration afterUpload, std::vector<uint8_t> head, std::shared_ptr<UpEnd> end) {
  Error e;
  if (!head.empty()) {
    e = co_await server.write(head);
    std::vector<uint8_t>().swap(head);
  }
  while (!e) {
    auto c = co_await up.recv(ctx);
    if (!c) {
      e = c.error();
      break;
    }
    if (meter) meter->Up(c->bytes());
    idle->touch();
    e = co_await server.write(c->bytes());
  }
  bool finished = e.is(errs::kEOF);
  bool failed = !finished && !ctx->done();
  {
    std::lock_guard lk(end->mu);
    end->appFinished = finished;
    if (failed) {
      end->failed = true;
      end->err = e;
    }
  }
  if (finished) idle->setTimeout(afterUpload);
  if (failed) ctx->cancel();
  {
    std::lock_guard lk(end->mu);
    end->ended = true;
  }
  end->changed.notifyAll();
}

}  // namespace

// The download runs in the caller's coroutine and the upload in one task of
// its own: an idle stream keeps two coroutine chains, not four. How the
// stream ended is decided as settle does, from what the upload reported
// before the download ended.
Task<RunEnd> runStream(Ctx ctx, Closer& closer, Writer& serverW, Reader& serverR, UploadChan& up, Writer& app,
                       Meter* meter, StreamTimes times, std::vector<uint8_t> head) {
  Ctx sctx = Context::WithCancel(ctx);
  std::shared_ptr<idleTimer> idle = newIdleTimer(times.idle, [sctx] { sctx->cancel(); });
  CloseOnCancel watcher(sctx, closer);
  auto upEnd = std::make_shared<UpEnd>();
  Spawn(co_await asio::this_coro::executor, streamUp(sctx, up, serverW, meter, idle, times.afterUpload, std::move(head), upEnd));

  Error down;
  if (serverR.hasViews()) {
    down = co_await pumpDownViews(serverR, app, meter, idle.get());
  } else {
    down = co_await pumpDown(serverR, app, meter, idle.get());
  }

  RunEnd end;
  Error ctxErr = sctx->err();
  bool appFinished, upFailed;
  {
    std::lock_guard lk(upEnd->mu);
    appFinished = upEnd->appFinished;
    upFailed = upEnd->failed;
    if (upFailed) end = RunEnd{Outcome::Error, upEnd->err};
  }
  if (upFailed) {
    // The failed write ended the stream; its error decides.
  } else if (!down || down.is(errs::kEOF)) {
    end = RunEnd{appFinished ? Outcome::ClientFin : Outcome::RemoteFin, Error()};
  } else if (ctxErr) {
    end = RunEnd{Outcome::Canceled, ctxErr};
  } else if (is(down, kAppGone)) {
    end = RunEnd{Outcome::ClientFin, Error()};
  } else {
    end = RunEnd{Outcome::Error, down};
  }

  idle->stop();
  sctx->cancel();
  closer.close();
  // The upload task ends promptly now (context ended, connection closed);
  // waiting for it means nothing still uses the caller's objects.
  for (;;) {
    uint64_t seen = upEnd->changed.epoch();
    {
      std::lock_guard lk(upEnd->mu);
      if (upEnd->ended) break;
    }
    co_await upEnd->changed.wait(seen);
  }
  watcher.stop();
  co_return end;
}

}  // namespace sb::wire
