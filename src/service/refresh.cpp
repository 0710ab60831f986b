// The refresh loop of a run that is on, the reload of a changed catalogue,
// the swap to a new switchboard that inherits the old one's learning, and
// the drain of the old one.
#include <boost/json.hpp>
#include <algorithm>

#include "catalogue/native_json.h"
#include "core/alarm.h"
#include "core/format.h"
#include "core/runtime.h"
#include "service/live.h"
#include "service/session.h"

namespace sb::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Network-change nudges within 5 minutes of the last fetch are ignored. A nudge that passes waits
// 10 s before fetching. A failed fetch retries after 5 minutes. A replaced switchboard is checked
// every 5 s and cut off after 10 minutes.
constexpr int64_t kNudgeSpacingMs = 300000;
constexpr auto kSettle = seconds(10);
constexpr auto kRetryAfterFailure = minutes(5);
constexpr auto kDrainLook = seconds(5);
constexpr int64_t kDrainCapMs = 10 * 60 * 1000;

int64_t Ms(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// Each key is a path's ID, URI and serialized labels from the NativeJSON form, joined by NUL bytes
// so that fields cannot run into each other. Keys are sorted, so path order does not matter. A
// path without labels gets "{}".
std::vector<std::string> PathKeys(const catalogue::Catalogue& c) {
  boost::json::object doc = catalogue::NativeJSON(c);
  std::vector<std::string> keys;
  keys.reserve(c.Paths.size());
  const boost::json::array* paths = nullptr;
  if (auto* v = doc.if_contains("paths"); v && v->is_array()) paths = &v->get_array();
  for (size_t i = 0; i < c.Paths.size(); ++i) {
    std::string labels = "{}";
    if (paths && i < paths->size() && (*paths)[i].is_object()) {
      if (auto* l = (*paths)[i].get_object().if_contains("labels")) labels = boost::json::serialize(*l);
    }
    std::string key = c.Paths[i].ID;
    key.push_back('\0');
    key += c.Paths[i].URI;
    key.push_back('\0');
    key += labels;
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// True only when both catalogues have the same keys with the same counts; fields outside the paths
// are not compared.
bool SamePaths(const catalogue::Catalogue& a, const catalogue::Catalogue& b) { return PathKeys(a) == PathKeys(b); }

Task<void> Session::refresh(Ctx ctx, std::shared_ptr<Live> live, std::string source, Duration first) {
  std::weak_ptr<Session> weak = weak_from_this();
  // Cancellation wakes the wait below, so the loop sees ctx done.
  auto hook = ctx->onCancel([weak] {
    if (auto s = weak.lock()) s->wake_.notifyAll();
  });
  refreshKick_ = false;  // a request meant for an earlier run
  // Leave clears the flag on every exit from the coroutine.
  live->refreshing = true;
  struct Leave {
    Live& l;
    ~Leave() { l.refreshing = false; }
  } leave{*live};

  int64_t next = nowMs() + Ms(first);
  int64_t last = nowMs();
  enum class Why { kTimer, kNudge, kUser };
  for (;;) {
    // Waits at least 1 s, even when `next` has already passed.
    Duration wait = milliseconds(std::max<int64_t>(next - nowMs(), 1000));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto fire = [fired, weak] {
      fired->store(true);
      if (auto s = weak.lock()) s->wake_.notifyAll();
    };
    // The timer lives only for this round; fire sets the flag and wakes the loop.
    std::shared_ptr<void> timer =
        hooks_.After ? hooks_.After(wait, fire) : std::make_shared<Alarm>(Clock::now() + wait, fire);
    Why why;
    for (;;) {
      // The epoch is read before the flags are checked, and wait returns once it has moved, so a
      // notify between a check and the wait is not lost. User requests come before nudges, and
      // nudges before the timer.
      uint64_t seen = wake_.epoch();
      if (ctx->done()) co_return;
      if (refreshKick_.exchange(false)) {
        why = Why::kUser;
        break;
      }
      if (netKick_.exchange(false)) {
        why = Why::kNudge;
        break;
      }
      if (fired->load()) {
        why = Why::kTimer;
        break;
      }
      co_await wake_.wait(seen);
    }
    timer.reset();
    if (why == Why::kNudge) {
      // A nudge too soon goes back to waiting for the same `next`, with `last` unchanged.
      if (nowMs() - last < kNudgeSpacingMs) continue;
      // Let the new network settle first.
      if (!co_await sleep(ctx, kSettle)) co_return;
    }

    last = nowMs();
    auto got = co_await fetch(ctx, source);
    if (ctx->done()) co_return;
    if (!got) {
      logf_("catalogue refresh: %v", got.error());
      next = nowMs() + Ms(kRetryAfterFailure);
      continue;
    }
    remember(ctx, source, *got);
    std::string direct;
    {
      std::lock_guard lk(mu_);
      // A fresh fetch while on means the running catalogue is no longer the saved copy.
      if (!ctx->done() && state_.Name == "on") state_.FromSaved = false;
      direct = prefs_.Direct;
    }
    auto [changed, err] = reload(ctx, *live, got->cat, direct);
    logf_("catalogue refresh: changed=%v paths=%d err=%v", changed, got->paths, err);
    // The next fetch follows the provider's interval, but an error starting "restricted" brings it
    // back after 5 minutes.
    next = nowMs() + Ms(interval(got->provider, false));
    if (err && err.message().starts_with("restricted")) next = nowMs() + Ms(kRetryAfterFailure);
  }
}

std::pair<bool, Error> Session::reload(const Ctx& ctx, Live& live, const catalogue::Catalogue& cat,
                                       const std::string& direct) {
  // live.swap is held through the compare and the replace, so two reloads cannot interleave; the
  // catalogue is copied under live.mu.
  std::lock_guard swap(live.swap);
  catalogue::Catalogue old;
  {
    std::lock_guard lk(live.mu);
    old = live.cat;
  }
  if (SamePaths(old, cat)) return {false, Error()};
  return {true, replace(ctx, live, cat, direct)};
}

Error Session::replace(const Ctx& ctx, Live& live, const catalogue::Catalogue& cat, const std::string& direct) {
  std::shared_ptr<switchboard::Switchboard> old;
  {
    std::lock_guard lk(live.mu);
    old = live.sb;
  }
  // The new switchboard carries over restricted mode, the saved memory and the network name
  // without a ":wl" suffix.
  if (!old) return Error::New("switchboard: none running");
  bool restricted = old->Restricted();
  if (Error e = old->SaveMemory()) logf_("memory: %v", e);
  std::string network = old->CtxName();
  if (network.ends_with(":wl")) network.resize(network.size() - 3);

  auto cfg = config(cat, direct, live, network);
  if (!cfg) return cfg.error();
  auto made = newSwitchboard(cat, std::move(*cfg));
  if (!made) return made.error();
  std::shared_ptr<switchboard::Switchboard> sb = *made;
  if (restricted) sb->EnterRestricted();
  if (ctx->done()) {
    // Never served: attaching it to an ended context closes its wires.
    Ctx gone = Context::WithCancel(ctx);
    sb->Attach(gone);
    return ctx->err();
  }
  // It inherits the old switchboard's state and serves under a new child of the run's context.
  sb->Inherit(*old);
  Ctx life = Context::WithCancel(live.run);
  sb->Attach(life);

  Ctx oldLife;
  std::function<void(const std::vector<std::string>&)> keep;
  {
    // The switchboard, catalogue and life are swapped together under live.mu, so HandOver sees a
    // consistent pair.
    std::lock_guard lk(live.mu);
    oldLife = live.life;
    live.sb = sb;
    live.cat = cat;
    live.life = life;
    keep = live.keep;
  }
  // The system layer, when it set `keep`, receives the new catalogue's node addresses.
  if (keep) keep(NodeAddrs(cat));
  if (!network.empty()) sb->SetNetwork(network);
  auto sleepFn = [self = shared_from_this()](Ctx c, Duration d) { return self->sleep(std::move(c), d); };
  auto nowFn = [self = shared_from_this()] { return self->nowMs(); };
  // The old switchboard keeps its flows under its old life until drain ends it.
  Spawn(ex_, drain(old, oldLife, sleepFn, nowFn));
  return {};
}

Task<void> Session::drain(std::shared_ptr<switchboard::Switchboard> old, Ctx life,
                          std::function<Task<bool>(Ctx, Duration)> sleep, std::function<int64_t()> nowMs) {
  if (!life) co_return;
  const int64_t began = nowMs();
  for (;;) {
    // Every 5 s this checks for active flows. When the run ends first, it returns without
    // cancelling.
    if (!co_await sleep(life, kDrainLook)) co_return;  // the run ended: nothing left to do
    // The old life is cancelled once no flows remain or 10 minutes have passed since the drain
    // began.
    if (old->ActiveFlows() == 0 || nowMs() - began >= kDrainCapMs) {
      life->cancel();
      co_return;
    }
  }
}

}  // namespace sb::service
