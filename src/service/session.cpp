/*
 * Turns connect and disconnect requests into at most one run task at a time, persisting the wish
 * to be connected in the preferences. Connect cancels the current run's context and spawns a new
 * runTask that first waits for the previous run's Done, so runs are chained one after another.
 * Close marks the session closed, cancels the run and blocks on the latest Done until teardown
 * ends. The published state, the preferences, the current run and live_ are shared under mu_, and
 * publish and fail drop updates from a run whose context has ended, so a superseded run cannot
 * overwrite the state.
 */
#include "service/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/alarm.h"
#include "core/runtime.h"
#include "service/live.h"
#include "service/proxy_listener.h"

namespace sb::service {

// Closed when a run task has finished; awaited by the next run task, and
// waited for by a blocking Close.
struct Session::Done {
  // mu and cv serve the blocking waiter in Close; the notifier serves coroutine waiters in the
  // next run task.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  Notifier n;

  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
    n.notifyAll();
  }
  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
  Task<void> wait() {
    // Loops because a wakeup from the notifier does not by itself mean closed was set.
    for (;;) {
      uint64_t seen = n.epoch();
      if (isClosed()) co_return;
      co_await n.wait(seen);
    }
  }
  void waitBlocking() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return closed; });
  }
};

std::string RandomCredential() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char raw[26];
  if (RAND_bytes(raw, sizeof raw) != 1) std::terminate();  // no randomness: nothing safe to do
  std::string out(sizeof raw, 'A');
  // 256 is a multiple of 32, so each letter is equally likely; a byte of 200 gives 200 % 32 = 8,
  // the letter 'I'.
  for (size_t i = 0; i < sizeof raw; ++i) out[i] = kAlphabet[raw[i] % 32];
  return out;
}

// Entries without a host are skipped; the set drops repeats while the vector keeps first-seen
// order.
std::vector<std::string> NodeAddrs(const catalogue::Catalogue& cat) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : cat.Paths) {
    if (e.Spec.Host.empty()) continue;
    if (seen.insert(e.Spec.Host).second) out.push_back(e.Spec.Host);
  }
  return out;
}

Session::Session(std::string dir, Hooks hooks, LogFn logf, boost::asio::any_io_executor ex,
                 ProviderSettings settings)
    : dir_(std::move(dir)),
      hooks_(std::move(hooks)),
      logf_(std::move(logf)),
      ex_(std::move(ex)),
      settings_(std::move(settings)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::New(std::string dir, Hooks hooks, LogFn logf, boost::asio::any_io_executor ex,
                                      ProviderSettings settings) {
  auto s = std::shared_ptr<Session>(
      new Session(std::move(dir), std::move(hooks), std::move(logf), std::move(ex), std::move(settings)));
  // Read after construction because the constructor is private and does no file access.
  s->prefs_ = ReadPrefs(s->dir_, s->logf_);
  return s;
}

int64_t Session::nowMs() const {
  if (hooks_.NowMs) return hooks_.NowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Task<bool> Session::sleep(Ctx ctx, Duration d) {
  if (hooks_.Sleep) co_return co_await hooks_.Sleep(ctx, d);
  Error e = co_await Sleep(ctx, d);
  // True only when the sleep ended without error and the context is still live.
  co_return !e && !ctx->done();
}

void Session::writePrefsLocked() {
  // A failed write is only logged; the in-memory preferences keep the new values. The caller holds
  // mu_.
  if (Error err = WritePrefs(dir_, prefs_)) logf_("prefs: %v", err);
}

void Session::Resume() {
  Prefs p;
  {
    std::lock_guard lk(mu_);
    p = prefs_;
  }
  // Reconnects only when a source is saved and either autostart is on or the last wish was to be
  // connected.
  if (!p.Source.empty() && (p.Autostart || p.Wanted)) Connect();
}

void Session::Connect() {
  std::shared_ptr<Done> prev;
  Ctx ctx;
  std::shared_ptr<Done> done;
  {
    std::lock_guard lk(mu_);
    // After Close no new run is started.
    if (closed_) return;
    if (cancel_) cancel_->cancel();
    // The old run's Done is kept so the new run starts only after the old one has finished.
    prev = done_;
    ctx = Context::WithCancel(Context::Background());
    done = std::make_shared<Done>();
    cancel_ = ctx;
    done_ = done;
    state_ = State{};
    state_.Name = "loading";
    // Persisted so that Resume reconnects after a restart.
    prefs_.Wanted = true;
    writePrefsLocked();
  }
  // Started outside the lock: the task may begin at once on this thread.
  Spawn(ex_, runTask(shared_from_this(), ctx, prev, done));
}

Task<void> Session::runTask(std::shared_ptr<Session> self, Ctx ctx, std::shared_ptr<Done> prev,
                            std::shared_ptr<Done> done) {
  // Two runs never overlap: the previous one has taken everything down
  // before this one starts.
  if (prev) co_await prev->wait();
  // Skipped when a later Connect or Disconnect cancelled this run while it waited.
  if (!ctx->done()) co_await self->run(ctx);
  ctx->cancel();
  // Closed last, so the next run begins only after this one's context is cancelled and run has
  // returned.
  done->close();
}

void Session::Disconnect() {
  std::lock_guard lk(mu_);
  if (cancel_) {
    cancel_->cancel();
    // done_ is kept, so a later Close still waits for this run's teardown.
    cancel_.reset();
  }
  state_ = State{};
  prefs_.Wanted = false;
  writePrefsLocked();
}

void Session::Close(bool shutdown) {
  std::shared_ptr<Done> done;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (cancel_) cancel_->cancel();
    // Only a shutdown clears Wanted; otherwise the saved wish survives for Resume.
    if (shutdown && prefs_.Wanted) {
      prefs_.Wanted = false;
      writePrefsLocked();
    }
    done = done_;
  }
  // Waits outside mu_, since the run task takes mu_ to publish or fail before it can finish.
  if (done) done->waitBlocking();
}

State Session::CurrentState() {
  std::lock_guard lk(mu_);
  return state_;
}

Prefs Session::CurrentPrefs() {
  std::lock_guard lk(mu_);
  return prefs_;
}

std::shared_ptr<switchboard::Switchboard> Session::currentSwitchboard() {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lk(mu_);
    live = live_;
  }
  return live ? live->current() : nullptr;
}

std::string Session::proxyAddr() {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lk(mu_);
    live = live_;
  }
  if (!live) return {};
  // Taken after mu_ is released, keeping to the order that mu_ is never held while a Live's lock
  // is taken.
  std::lock_guard lk(live->mu);
  return live->proxy ? live->proxy->addr() : std::string();
}

void Session::publish(const Ctx& ctx, State st) {
  std::lock_guard lk(mu_);
  // A cancelled run's update is dropped so it cannot overwrite a newer run's state.
  if (ctx->done()) return;
  state_ = std::move(st);
}

void Session::fail(const Ctx& ctx, const std::string& reason, const std::string& detail) {
  // Logged even when the run is stale; only the state change is skipped.
  logf_("failed: %s %s", reason, detail);
  std::lock_guard lk(mu_);
  if (ctx->done()) return;
  state_ = State{};
  state_.Name = "failed";
  state_.Reason = reason;
  state_.Detail = detail;
  // Clearing Wanted keeps Resume from retrying a failed connection after a restart.
  prefs_.Wanted = false;
  writePrefsLocked();
}

}  // namespace sb::service
