/*
 * Keeps one live HTTP/2 connection per pool, plus at most one spare, and hands out connections
 * with one request slot reserved. Each dialled connection is wrapped in CountConn, which counts
 * bytes and reports through a shared EndReport, once, how the connection ended. Mux::client moves
 * onto the pool's strand and runs Impl::client, which under `mu` reuses the current connection,
 * adopts the spare, or lets one caller at a time dial while the others wait on `changed`.
 * openStream spawns MuxStreamImpl::run on the strand, and that stream's reads and writes wait on
 * its `ev_` for the stream and the response head that run publishes.
 */
#include "wire/http2/mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>
#include <random>

#include "core/format.h"
#include "core/runtime.h"
#include "wire/errors.h"

namespace sb::wire::http2 {

namespace asio = boost::asio;

const Error kStatus = Error::New("h2mux: the server answered");

// Reads the code back from the message text, as the digits after the first "answered ": "h2mux:
// the server answered 403 Forbidden" gives 403, because atoi stops at the space. Errors without
// the kStatus mark, or without that word, give 0.
int StatusCode(const Error& err) {
  if (!err.is(kStatus)) return 0;
  const std::string& m = err.message();
  size_t at = m.find("answered ");
  if (at == std::string::npos) return 0;
  // 9 is the length of "answered "; atoi gives 0 when no digits follow.
  return std::atoi(m.c_str() + at + 9);
}

std::string StatusText(int code) {
  static const std::map<int, const char*> kText = {
      {200, "OK"},          {201, "Created"},           {204, "No Content"},         {301, "Moved Permanently"},
      {302, "Found"},       {304, "Not Modified"},      {400, "Bad Request"},        {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},         {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {413, "Request Entity Too Large"},                {429, "Too Many Requests"},  {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kText.find(code);
  // 404 gives "404 Not Found"; a code missing from the table, such as 418, gives "418".
  return std::to_string(code) + (it == kText.end() ? "" : std::string(" ") + it->second);
}

namespace {

class SteadyMuxClock : public MuxClock {
 public:
  TimePoint now() const override { return Clock::now(); }
};

// Reports how one connection ended, once.
struct EndReport {
  std::function<void(ConnEnd, int64_t, std::chrono::system_clock::time_point)> onEnd;
  std::chrono::system_clock::time_point made = std::chrono::system_clock::now();
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> once{false};
  std::shared_ptr<std::atomic<int64_t>> lostPing;  // steady ns of the last lost ping

  // `once` is set even when no callback is installed, so only the first of remote end, broken,
  // closed or ping lost is ever reported for a connection.
  void report(ConnEnd e) {
    if (once.exchange(true) || !onEnd) return;
    onEnd(e, bytes.load(), made);
  }
  bool lostPingRecently() const {
    // The stamp is shared by every connection of one pool (Impl::lostPing), so a lost ping on any
    // of them within the last 200 ms counts; 0 means none was ever recorded.
    int64_t at = lostPing->load();
    if (at == 0) return false;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return now - at < std::chrono::nanoseconds(std::chrono::milliseconds(200)).count();
  }
};

// The dialled connection, counting bytes and reporting its end.
class CountConn : public Conn {
 public:
  CountConn(ConnPtr under, std::shared_ptr<EndReport> rep) : under_(std::move(under)), rep_(std::move(rep)) {}
  // EOF is reported as a remote end; other errors count as broken unless they are close errors or
  // this side already closed, in which case close() supplies the report.
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto r = co_await under_->read(buf);
    if (r) {
      rep_->bytes += static_cast<int64_t>(*r);
    } else if (r.error().is(errs::kEOF)) {
      rep_->report(ConnRemoteEnd);
    } else if (!r.error().is(errs::kClosed) && !r.error().is(errs::kClosedPipe) && !closed_.load()) {
      rep_->report(ConnBroken);
    }
    co_return r;
  }
  Task<Error> write(std::span<const uint8_t> data) override {
    Error e = co_await under_->write(data);
    // Only writes that succeed are counted, always as the whole span.
    if (!e) rep_->bytes += static_cast<int64_t>(data.size());
    co_return e;
  }
  Task<Error> closeWrite() override { return under_->closeWrite(); }
  void close() override {
    // A close that follows within 200 ms of a counted lost ping is reported as ping lost rather
    // than as a plain close.
    if (!closed_.exchange(true)) rep_->report(rep_->lostPingRecently() ? ConnPingLost : ConnClosed);
    under_->close();
  }
  void setReadDeadline(TimePoint t) override { under_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { under_->setWriteDeadline(t); }
  std::string localAddress() const override { return under_->localAddress(); }
  std::string remoteAddress() const override { return under_->remoteAddress(); }

 private:
  ConnPtr under_;
  std::shared_ptr<EndReport> rep_;
  std::atomic<bool> closed_{false};
};

struct MuxConn {
  std::shared_ptr<Connection> cc;
  std::shared_ptr<EndReport> rep;
  // Used to age the spare against maxAge and compared with refresh's cut-off.
  TimePoint made{};  // on the pool's clock
};

// Scales `v` by a factor in [1 - spread, 1 + spread) chosen by `u`: 600 s with spread 0.2 becomes
// 480 s at u = 0, 600 s at u = 0.5, and almost 720 s as u nears 1. Values under a second,
// including 0 (no limit), stay unchanged.
Duration spreadDuration(Duration v, double spread, double u) {
  if (v < std::chrono::seconds(1) || spread <= 0) return v;
  return std::chrono::duration_cast<Duration>(v * (1 - spread + 2 * spread * u));
}

int64_t spreadBytes(int64_t v, double spread, double u) {
  // Values below 1, including 0 (no limit), stay unchanged.
  if (v < 1 || spread <= 0) return v;
  return static_cast<int64_t>(static_cast<double>(v) * (1 - spread + 2 * spread * u));
}

template <class T>
Task<std::optional<T>> boxed(Task<T> t) {
  // onStrand unwraps this optional as soon as the spawned task finishes.
  co_return std::optional<T>(co_await std::move(t));
}

template <class T>
Task<T> onStrand(const Executor& strand, Task<T> t) {
  // The task runs on `strand`, and this coroutine resumes with its result; an exception from the
  // task is rethrown here by use_awaitable.
  auto r = co_await asio::co_spawn(strand, boxed(std::move(t)), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace

std::shared_ptr<MuxClock> SystemMuxClock() { return std::make_shared<SteadyMuxClock>(); }

struct Mux::Impl : std::enable_shared_from_this<Mux::Impl> {
  MuxConfig cfg;
  Executor strand;
  // Set once by ensureStrand, so the first caller's executor decides the strand.
  bool haveStrand = false;
  // Stamped in steady nanoseconds by every connection's onCountedError hook and read by every
  // EndReport.
  std::shared_ptr<std::atomic<int64_t>> lostPing = std::make_shared<std::atomic<int64_t>>(0);
  std::mt19937_64 rng{std::random_device{}()};

  mutable std::mutex mu;  // never held across a suspension
  // Woken when a foreground dial ends, when a waiter's context is canceled, and on Close; waiters
  // compare its epoch.
  Notifier changed;
  std::optional<MuxConn> cur;
  // `at` is when the current connection was adopted, `used` when it was last handed out, both on
  // the pool's clock.
  TimePoint at{}, used{};
  // The current connection's limits after spread, drawn again at each adoption.
  Duration ageLim{};
  int64_t byteLim = 0;
  std::optional<MuxConn> spare;
  bool sparing = false;
  // Bumped by dropSpareLocked, so a spare dial started earlier closes its result instead of
  // storing it.
  uint64_t spareGen = 0;
  // `dialing` marks a foreground dial in flight; `sparing` marks a background spare dial.
  bool dialing = false;
  bool closed = false;
  int dialCount = 0;

  TimePoint now() const { return cfg.clock->now(); }
  // Starts a background task on the strand, never inline (callers may hold `mu`).
  void later(Task<void> t) {
    // Posting first keeps the task from ever starting on the caller's stack, even while the caller
    // holds `mu`.
    asio::post(strand, [ex = strand, t = std::move(t)]() mutable { Spawn(ex, std::move(t)); });
  }
  double uniform() {
    if (cfg.random) return cfg.random();
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }

  // Either limit reached ends reuse; a zero limit never applies.
  bool expiredLocked() const {
    if (!cur) return false;
    return (ageLim > Duration{} && now() - at >= ageLim) || (byteLim > 0 && cur->rep->bytes.load() >= byteLim);
  }
  // True once the share `ahead` of either limit is used: with ageLim 600 s and ahead 0.8, after
  // 480 s.
  bool dueLocked() const {
    if (cfg.ahead <= 0 || !cur) return false;
    return (ageLim > Duration{} && now() - at >= std::chrono::duration_cast<Duration>(ageLim * cfg.ahead)) ||
           (byteLim > 0 && static_cast<double>(cur->rep->bytes.load()) >= static_cast<double>(byteLim) * cfg.ahead);
  }

  // Dials, wraps the result in a CountConn with a new EndReport, chains onCountedError so that
  // "conn_close_lost_ping" stamps lostPing before the caller's own hook runs, then starts the
  // connection and warms it. Dial and start errors are returned; the warm result is ignored.
  Task<Result<MuxConn>> newConn(Ctx ctx) {
    auto raw = co_await cfg.dial(ctx);
    if (!raw) co_return raw.error();
    auto rep = std::make_shared<EndReport>();
    rep->onEnd = cfg.onEnd;
    rep->lostPing = lostPing;
    Options o = cfg.conn;
    auto lp = lostPing;
    auto outer = o.onCountedError;
    o.onCountedError = [lp, outer](std::string_view name) {
      if (name == "conn_close_lost_ping")
        lp->store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
      if (outer) outer(name);
    };
    auto c = co_await Connection::Start(ctx, std::make_unique<CountConn>(std::move(*raw), rep), std::move(o));
    if (!c) co_return c.error();
    if (cfg.warm) (void)co_await cfg.warm(ctx, *c);
    MuxConn mc;
    mc.cc = *c;
    mc.rep = rep;
    mc.made = now();
    co_return mc;
  }

  static Task<void> retire(std::shared_ptr<Impl> m, MuxConn mc) {
    // The ping is bounded by retirePing.
    Error err = co_await mc.cc->Ping(Context::WithTimeout(Context::Background(), m->cfg.retirePing));
    if (err) {
      // Reporting before Close sets the report's once flag, so CountConn's own close report is not
      // the one that counts.
      mc.rep->report(ConnPingLost);
      mc.cc->Close(Errorf("h2mux: retired connection did not answer a ping: %w", err));
    } else {
      // An answered ping lets the connection end gracefully through Shutdown.
      mc.cc->Shutdown();
    }
  }

  // A ping check of a connection kept in use; a lost answer ends it.
  static Task<void> check(std::shared_ptr<Impl> m, MuxConn mc, Duration timeout) {
    Error err = co_await mc.cc->Ping(Context::WithTimeout(Context::Background(), timeout));
    // A connection that is no longer usable is left alone, so a connection already ending is not
    // reported or closed a second time.
    if (err && mc.cc->Usable()) {
      mc.rep->report(ConnPingLost);
      mc.cc->Close(Errorf("h2mux: the connection did not answer a ping: %w", err));
      std::lock_guard lk(m->mu);
      // Cleared only while it is still the current connection; a newer one adopted meanwhile
      // stays.
      if (m->cur && m->cur->cc == mc.cc) m->cur.reset();
    }
  }

  void adoptLocked(MuxConn mc) {
    // The replaced connection is retired in the background, never closed inline while `mu` is
    // held.
    if (cur) later(retire(shared_from_this(), *cur));
    cur = std::move(mc);
    at = used = now();
    ageLim = spreadDuration(cfg.maxAge, cfg.spread, uniform());
    byteLim = spreadBytes(cfg.maxBytes, cfg.spread, uniform());
  }

  void dropSpareLocked() {
    // Bumped even with no spare present, so an in-flight spare dial also discards its result.
    ++spareGen;
    if (spare) spare->cc->Close();
    spare.reset();
  }

  static Task<void> dialSpare(std::shared_ptr<Impl> m, uint64_t gen) {
    // Bounded by 30 s of its own, independent of any request's context.
    auto r = co_await m->newConn(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)));
    std::lock_guard lk(m->mu);
    m->sparing = false;
    // The result is kept only while the generation is unchanged, no spare arrived meanwhile and
    // the pool is open; a failed dial just clears `sparing`.
    if (r && gen == m->spareGen && !m->spare && !m->closed) {
      m->spare = *r;
    } else if (r) {
      r->cc->Close();
    }
  }

  void spareAheadLocked() {
    sparing = true;
    // dialCount counts spare dials as well as foreground ones.
    ++dialCount;
    later(dialSpare(shared_from_this(), spareGen));
  }

  // The connection for one request (a slot reserved), dialling when needed.
  // Concurrent callers wait for one dial.
  static Task<Result<std::shared_ptr<Connection>>> client(std::shared_ptr<Impl> m, Ctx ctx) {
    for (int round = 0; round < 1000; ++round) {
      // The epoch is read before the checks, so a notify that lands between unlocking and waiting
      // is not missed.
      uint64_t seen = m->changed.epoch();
      bool wait = false;
      {
        std::lock_guard lk(m->mu);
        if (m->closed) co_return Error::New("h2mux: closed");
        // Reserve also checks that the connection can take one more stream; when it fails, the
        // spare or a dial is tried next.
        if (m->cur && !m->expiredLocked() && m->cur->cc->Reserve()) {
          if (m->dueLocked() && !m->spare && !m->sparing) m->spareAheadLocked();
          // An idle connection is still returned at once; the ping check with a 2 s time-out runs
          // beside the request and ends the connection only if the ping goes unanswered.
          if (m->cfg.probeIdle > Duration{} && m->now() - m->used >= m->cfg.probeIdle)
            m->later(check(m, *m->cur, std::chrono::seconds(2)));
          m->used = m->now();
          co_return m->cur->cc;
        }
        if (m->spare) {
          MuxConn sp = *m->spare;
          m->spare.reset();
          // A spare is aged against the unspread maxAge from when it was made; one too old, or one
          // that will not take a stream, is closed and the loop moves on to dialling.
          if ((m->cfg.maxAge > Duration{} && m->now() - sp.made >= m->cfg.maxAge) || !sp.cc->Reserve()) {
            sp.cc->Close();
          } else {
            m->adoptLocked(sp);
            co_return sp.cc;
          }
        }
        if (m->dialing) {
          wait = true;
        } else {
          m->dialing = true;
          ++m->dialCount;
        }
      }
      if (wait) {
        // The hook wakes the wait on cancellation, and `done` is checked after registering it, so
        // a cancel arriving in between still ends the wait.
        auto hook = ctx->onCancel([m] { m->changed.notifyAll(); });
        if (ctx->done()) co_return ctx->err();
        co_await m->changed.wait(seen);
        continue;
      }
      // Dials without holding `mu`, so other callers keep being served or parked meanwhile.
      auto r = co_await m->newConn(ctx);
      std::lock_guard lk(m->mu);
      m->dialing = false;
      // Waiters loop again: they find the new connection, or one of them dials if this dial
      // failed.
      m->changed.notifyAll();
      if (!r) {
        // When the handshake was held back, the existing connection is used even if it has
        // expired, as long as it takes a stream.
        if (r.error().is(kHandshakeHeld) && m->cur && m->cur->cc->Reserve()) co_return m->cur->cc;
        co_return r.error();
      }
      if (m->closed) {
        r->cc->Close();
        co_return Error::New("h2mux: closed");
      }
      if (!r->cc->Reserve()) {
        r->cc->Close();
        co_return Error::New("h2mux: a fresh connection would not take a stream");
      }
      m->adoptLocked(*r);
      co_return r->cc;
    }
    co_return Error::New("h2mux: no connection after many tries");
  }

  // Caller holds nothing; this takes `mu` itself.
  void ensureStrand(const Executor& ex) {
    std::lock_guard lk(mu);
    if (!haveStrand) {
      strand = asio::make_strand(ex);
      haveStrand = true;
    }
  }
};

// ---------------------------------------------------------------------------

namespace {

// One request on the pool. The attempt runs in the background on the pool's
// strand; reads and writes wait for what they need of it.
class MuxStreamImpl : public MuxStream {
 public:
  MuxStreamImpl(std::shared_ptr<Mux::Impl> m, Request req) : m_(std::move(m)), req_(std::move(req)) {
    // The attempt's own context, derived from Background, so it outlives the caller's context;
    // close() cancels it.
    cancel_ = Context::WithCancel(Context::Background());
  }
  ~MuxStreamImpl() override { close(); }

  // Runs the request: open, wait for the head; a GET refused before the
  // server saw it is retried every 200 ms for up to 10 s.
  static Task<void> run(std::shared_ptr<MuxStreamImpl> self, std::shared_ptr<Connection> first) {
    auto m = self->m_;
    std::shared_ptr<Connection> c = std::move(first);
    TimePoint firstFail{};
    for (;;) {
      Error err;
      auto s = co_await c->Open(self->cancel_, self->req_);
      if (s) {
        // Published before the head arrives, so a request body can be written while the response
        // head is pending.
        self->publish(*s, c);
        auto head = co_await (*s)->response(self->cancel_);
        if (head) {
          if (head->status == 200) {
            self->finish(*head, {});
          } else {
            (*s)->close();
            // The head is kept along with the kStatus-marked error: response() still returns the
            // head, while reads fail with the error.
            self->finish(*head, Error::Marked(kStatus, Error::New("h2mux: the server answered " + StatusText(head->status))));
          }
          co_return;
        }
        err = head.error();
      } else {
        err = s.error();
      }
      // Only requests that went unsent, carry no body and are not canceled are retried.
      if (!Unsent(err) || self->req_.hasBody || self->cancel_->done()) {
        self->finish({}, err);
        co_return;
      }
      // The 10 s window runs on the steady clock from the first failure, not on the pool's clock.
      if (firstFail == TimePoint{}) firstFail = Clock::now();
      if (Clock::now() - firstFail >= std::chrono::seconds(10)) {
        self->finish({}, err);
        co_return;
      }
      // A nonzero result from Sleep ends the attempt with the last error.
      if (co_await Sleep(self->cancel_, std::chrono::milliseconds(200))) {
        self->finish({}, err);
        co_return;
      }
      // The next connection must arrive within the same window: after a first failure at t, no
      // dial waits past t + 10 s.
      auto deadline = Context::WithDeadline(self->cancel_, firstFail + std::chrono::seconds(10));
      auto next = co_await Mux::Impl::client(m, deadline);
      if (!next) {
        self->finish({}, err);
        co_return;
      }
      c = *next;
    }
  }

  // An attempt that is still not ready can only mean the context ended, hence its error; kStatus
  // errors still yield the head.
  Task<Result<Response>> response(Ctx ctx) override {
    co_await waitReady(ctx);
    std::lock_guard lk(mu_);
    if (!ready_) co_return ctx->err();
    if (downErr_ && !downErr_.is(kStatus)) co_return downErr_;
    co_return head_;
  }
  int64_t connBytes() const override {
    std::lock_guard lk(mu_);
    // -1 when the connection was no longer the current one at open time, so no report was
    // attached.
    return rep_ ? rep_->bytes.load() : -1;
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    // Waits for the head, so any failure of the attempt, kStatus included, fails the read.
    co_await waitReady(nullptr);
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lk(mu_);
      if (downErr_) co_return downErr_;
      s = stream_;
    }
    // No stream means the attempt ended before opening one.
    if (!s) co_return errs::kClosedPipe;
    co_return co_await s->read(buf);
  }
  Task<Error> write(std::span<const uint8_t> data) override {
    // Waits only for the stream, not the head, so the body can flow before the answer.
    auto s = co_await waitStream();
    if (!s) {
      co_await waitReady(nullptr);
      std::lock_guard lk(mu_);
      co_return downErr_ ? downErr_ : Error(errs::kClosedPipe);
    }
    Error e = co_await s->write(data);
    if (!e) co_return e;
    co_await waitReady(nullptr);
    std::lock_guard lk(mu_);
    // When a write fails, the attempt's own error is preferred once it has finished.
    co_return downErr_ ? downErr_ : e;
  }
  Task<Error> closeWrite() override {
    auto s = co_await waitStream();
    // Without a stream there is nothing to end, so it reports no error.
    if (!s) co_return Error{};
    co_return co_await s->closeWrite();
  }
  void close() override {
    if (closed_.exchange(true)) return;
    cancel_->cancel();
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lk(mu_);
      s = stream_;
      // Finishing the attempt with kClosed wakes every waiter; a later finish() changes nothing.
      if (!ready_) {
        ready_ = true;
        downErr_ = errs::kClosed;
      }
    }
    if (s) s->close();
    ev_.notifyAll();
  }
  void setReadDeadline(TimePoint) override {}
  void setWriteDeadline(TimePoint) override {}
  std::string localAddress() const override {
    std::lock_guard lk(mu_);
    return conn_ ? conn_->localAddress() : "";
  }
  std::string remoteAddress() const override {
    std::lock_guard lk(mu_);
    return conn_ ? conn_->remoteAddress() : "";
  }

  void setRep(std::shared_ptr<EndReport> rep) {
    std::lock_guard lk(mu_);
    rep_ = std::move(rep);
  }

 private:
  void publish(std::shared_ptr<Stream> s, std::shared_ptr<Connection> c) {
    {
      std::lock_guard lk(mu_);
      stream_ = std::move(s);
      conn_ = std::move(c);
      // close() ran before the stream existed and could not close it, so the stream is closed
      // here.
      if (closed_.load()) stream_->close();
    }
    ev_.notifyAll();
  }
  void finish(Response head, Error err) {
    {
      std::lock_guard lk(mu_);
      // The first finish, or close, wins; later results are dropped.
      if (!ready_) {
        ready_ = true;
        head_ = std::move(head);
        downErr_ = err;
      }
      // Lets waitStream stop waiting once an open has failed.
      if (err && !stream_) failedOpen_ = true;
    }
    ev_.notifyAll();
  }
  Task<void> waitReady(Ctx ctx) {
    CancelHook hook;
    // Without a context this waits until the attempt finishes or the stream is closed.
    if (ctx) hook = ctx->onCancel([this] { ev_.notifyAll(); });
    for (;;) {
      // Read before checking ready_, so a notify between the check and the wait is not lost.
      uint64_t seen = ev_.epoch();
      {
        std::lock_guard lk(mu_);
        if (ready_) co_return;
      }
      if (ctx && ctx->done()) co_return;
      co_await ev_.wait(seen);
    }
  }
  Task<std::shared_ptr<Stream>> waitStream() {
    for (;;) {
      uint64_t seen = ev_.epoch();
      {
        std::lock_guard lk(mu_);
        if (stream_) co_return stream_;
        // Null when the attempt ended without ever opening a stream.
        if (ready_ || failedOpen_) co_return nullptr;
      }
      co_await ev_.wait(seen);
    }
  }

  std::shared_ptr<Mux::Impl> m_;
  Request req_;
  Ctx cancel_;
  mutable std::mutex mu_;
  Notifier ev_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<EndReport> rep_;
  bool ready_ = false;
  bool failedOpen_ = false;
  Response head_;
  Error downErr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---------------------------------------------------------------------------

Mux::Mux(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mux::~Mux() { Close(); }

std::shared_ptr<Mux> Mux::New(MuxConfig cfg) {
  auto impl = std::make_shared<Impl>();
  // Without a clock, the pool uses the steady one.
  if (!cfg.clock) cfg.clock = SystemMuxClock();
  impl->cfg = std::move(cfg);
  return std::make_shared<Mux>(impl);
}

Task<Result<std::shared_ptr<Connection>>> Mux::client(Ctx ctx) {
  // The strand is made from the executor of the first coroutine that calls in.
  impl_->ensureStrand(co_await asio::this_coro::executor);
  // A named context: GCC 12 destroys a conditional's temporary twice when it
  // is an argument inside a co_await expression.
  Ctx use = ctx ? ctx : Context::Background();
  co_return co_await onStrand(impl_->strand, Impl::client(impl_, use));
}

Task<Result<std::shared_ptr<MuxStream>>> Mux::openStream(Ctx ctx, Request req,
                                                         std::function<std::vector<Header>()> headers) {
  auto c = co_await client(ctx);
  if (!c) co_return c.error();
  if (headers)
    for (auto& h : headers()) req.headers.push_back(std::move(h));
  // A piece size the caller already set is kept.
  if (impl_->cfg.gather && req.hasBody && !req.dataPiece) req.dataPiece = 16375;
  auto s = std::make_shared<MuxStreamImpl>(impl_, std::move(req));
  {
    std::lock_guard lk(impl_->mu);
    // Attached only while the connection is still the current one; otherwise connBytes reports -1.
    if (impl_->cur && impl_->cur->cc == *c) s->setRep(impl_->cur->rep);
  }
  Spawn(impl_->strand, MuxStreamImpl::run(s, *c));
  co_return std::shared_ptr<MuxStream>(s);
}

Task<Error> Mux::Do(Ctx ctx, Request req, std::string body) {
  // A non-GET method counts as having a body even when it is empty, which rules out the unsent-GET
  // retry.
  req.hasBody = !body.empty() || req.method != "GET";
  auto s = co_await openStream(ctx, std::move(req));
  if (!s) co_return s.error();
  if (!body.empty()) {
    Error e = co_await (*s)->write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // A write failing with a kStatus error is not returned here, so the status is reported from
    // the head below.
    if (e && !e.is(kStatus)) co_return e;
  }
  (void)co_await (*s)->closeWrite();
  auto head = co_await (*s)->response(ctx);
  if (!head) co_return head.error();
  if (head->status != 200) {
    (*s)->close();
    co_return Error::New("h2mux: upload answered " + StatusText(head->status));
  }
  std::vector<uint8_t> buf(16384);
  // Bounded at 2^20 reads of 16 KiB (16 GiB); reaching the bound closes the stream and reports
  // success.
  for (int i = 0; i < 1 << 20; ++i) {
    auto n = co_await (*s)->read(buf);
    if (!n) {
      (*s)->close();
      co_return n.error().is(errs::kEOF) ? Error{} : n.error();
    }
  }
  (*s)->close();
  co_return Error{};
}

bool Mux::needsDial() const {
  std::lock_guard lk(impl_->mu);
  // Uses Usable rather than Reserve and ignores the spare's age, so it does not change any state.
  bool curOk = impl_->cur && !impl_->expiredLocked() && impl_->cur->cc->Usable();
  bool spareOk = impl_->spare && impl_->spare->cc->Usable();
  return !curOk && !spareOk;
}

bool Mux::usable() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cur && impl_->cur->cc->Usable();
}

void Mux::refresh(TimePoint t) {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  // A spare dial in flight is always discarded, since its result cannot be dated; a finished spare
  // is dropped only if made before `t`.
  if (m.sparing) m.dropSpareLocked();
  else if (m.spare && m.spare->made < t) m.dropSpareLocked();
  // A current connection adopted at or after `t` is kept.
  if (!m.cur || m.at >= t) return;
  // While handshakes are held, the connection is not dropped; a ping with the retirePing time-out
  // decides whether it lives.
  if (m.cfg.held && m.cfg.held()) {
    m.later(Impl::check(impl_, *m.cur, m.cfg.retirePing));
    return;
  }
  MuxConn old = *m.cur;
  m.cur.reset();
  m.later(Impl::retire(impl_, old));
}

void Mux::Close() {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  m.closed = true;
  // After `closed`, client fails at once, and dials still in flight close their results.
  m.dropSpareLocked();
  if (m.cur) m.cur->cc->Close();
  m.cur.reset();
  m.changed.notifyAll();
}

Duration Mux::ageLimit() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ageLim;
}
int64_t Mux::byteLimit() const {
  std::lock_guard lk(impl_->mu);
  return impl_->byteLim;
}
int Mux::dials() const {
  std::lock_guard lk(impl_->mu);
  return impl_->dialCount;
}
bool Mux::hasSpare() const {
  std::lock_guard lk(impl_->mu);
  return impl_->spare.has_value();
}

}  // namespace sb::wire::http2
