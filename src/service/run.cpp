// A run: fetch the catalogue (or fall back to the saved copy), build and
// attach the switchboard, prove a path, bring up the system (or, in proxy
// mode, the SOCKS5 listener), publish "on", then refresh until the run ends.
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cctype>

#include "catalogue/provider.h"
#include "core/format.h"
#include "core/runtime.h"
#include "service/live.h"
#include "service/password.h"
#include "service/proxy_listener.h"
#include "service/session.h"
#include "switchboard/direct/direct_names.h"
#include "switchboard/socks5.h"

namespace sb::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;


// Gives the URL's host, lowercased and without IPv6 brackets, or "" when the URL does not parse.
std::string LowerHost(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string host(u->host_address());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

// Each connection goes to the switchboard current when it arrives, under
// that switchboard's life, so that a drained switchboard takes its last
// flows with it.
Task<void> HandOver(std::shared_ptr<Live> live, ConnPtr conn) {
  std::shared_ptr<switchboard::Switchboard> sb;
  Ctx life;
  {
    // The pair is read under live->mu, so it matches what replace swapped in. Without a
    // switchboard or a live life, the connection is closed.
    std::lock_guard lk(live->mu);
    sb = live->sb;
    life = live->life;
  }
  if (!sb || !life || life->done()) {
    conn->close();
    co_return;
  }
  co_await sb->ServeConn(life, std::move(conn));
}

// Seconds between failed proofs: 2, 5, 10 and 20, then 30 from the fifth attempt on.
const int kProvePauses[] = {2, 5, 10, 20, 30};

}  // namespace

std::string Session::probeAddress(const catalogue::Catalogue& cat) const {
  // The catalogue's first probe URL, else the configured download probe.
  return cat.ProbeURLs.empty() ? settings_.probeDownload : cat.ProbeURLs.front();
}

Duration Session::interval(const std::optional<catalogue::Provider>& p, bool fromSaved) const {
  // A saved copy is refreshed every 5 minutes. A provider's UpdateHours is used up to 12 h, so 24
  // gives 12 h. Without a provider or with 0 hours, the interval is 1 h.
  if (fromSaved) return minutes(5);
  if (p && p->UpdateHours > 0) {
    Duration d = hours(std::min<int64_t>(p->UpdateHours, 12));
    return std::clamp<Duration>(d, minutes(30), hours(12));
  }
  return hours(1);
}

Result<switchboard::Config> Session::config(const catalogue::Catalogue& cat, const std::string& direct, const Live& live,
                                            const std::string& network) {
  switchboard::Config cfg = switchboard::DefaultConfig();
  if (live.login) {
    cfg.User = live.user;
    cfg.Pass = live.pass;
  }
  cfg.Authorize = live.authorize;
  // The status shows where people reach the service: the proxy listener's
  // address (the switchboard itself listens nowhere).
  if (!live.listen.empty()) cfg.Listen = live.listen;
  if (!network.empty()) cfg.Ctx = network;
  cfg.RuDirect = true;
  cfg.RuDialTimeout = std::chrono::milliseconds(10000);
  cfg.RuRetryAfter = std::chrono::milliseconds(30000);
  cfg.ProbeURL = probeAddress(cat);
  // The probe hosts never go direct: a proof must cross a path.
  std::vector<std::string> probeHosts;
  for (const std::string& u : {settings_.probeDownload, settings_.probeNoContent}) probeHosts.push_back(LowerHost(u));
  for (const std::string& u : cat.ProbeURLs) probeHosts.push_back(LowerHost(u));
  for (const std::string& name : switchboard::DirectNames(direct)) {
    bool covers = false;
    for (const std::string& h : probeHosts) {
      if (h.empty()) continue;
      if (h == name || (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.')) {
        covers = true;
      }
    }
    if (!covers) cfg.Direct.push_back(name);
  }
  // Memory is kept in the session directory and passed from one switchboard to the next through
  // SaveMemory.
  cfg.MemoryFile = dir_ + "/memory.json";
  cfg.Log = logf_;
  return cfg;
}

Result<std::shared_ptr<switchboard::Switchboard>> Session::newSwitchboard(const catalogue::Catalogue& cat,
                                                                          switchboard::Config cfg) {
  return switchboard::Switchboard::New(cat, std::move(cfg), hooks_.Wires);
}

Task<Result<FetchedCatalogue>> Session::fetchOne(Ctx ctx, std::string source) {
  if (!hooks_.Fetch) co_return Error::New("catalogue: no fetch");
  auto got = co_await hooks_.Fetch(ctx, source);
  if (!got) co_return got.error();
  auto cat = catalogue::Parse(got->body);
  if (!cat) co_return cat.error();
  FetchedCatalogue f;
  f.source = source;
  f.text = std::move(got->body);
  // Entries of kind "olcrtc" are left out of the path count.
  f.paths = static_cast<int>(std::count_if(cat->Paths.begin(), cat->Paths.end(),
                                           [](const catalogue::Entry& e) { return e.Spec.Kind != "olcrtc"; }));
  f.cat = std::move(*cat);
  f.provider = std::move(got->provider);
  co_return f;
}

Task<Result<FetchedCatalogue>> Session::fetch(Ctx ctx, std::string source) {
  auto self = shared_from_this();
  // The lambda holds a shared pointer to the Session, which keeps it alive through each fetch.
  FetchOneFn one = [self](Ctx c, std::string s) { return self->fetchOne(std::move(c), std::move(s)); };
  co_return co_await FetchSource(ctx, std::move(source), one, hooks_.Doors, settings_);
}

void Session::remember(Ctx, const std::string& source, const FetchedCatalogue& f) {
  std::lock_guard lk(mu_);
  // A source adopted since this run began is not overwritten with the old
  // source's document.
  if (prefs_.Source != source) return;
  // Text, path count, provider and fetch time are written to the prefs together under mu_.
  prefs_.Text = f.text;
  prefs_.Paths = f.paths;
  prefs_.Provider = f.provider;
  prefs_.UpdatedMs = nowMs();
  writePrefsLocked();
}

void Session::networkChanged(const std::shared_ptr<Live>& live, const std::string& name) {
  logf_("network changed: %s", name);
  if (auto sb = live->current()) sb->SetNetwork(name);
  // Only the change from no nudge to a nudge wakes the loop; more nudges merge into one until
  // refresh takes it.
  if (!netKick_.exchange(true)) wake_.notifyAll();
}

Task<void> Session::run(Ctx ctx) {
  Prefs prefs;
  {
    std::lock_guard lk(mu_);
    // A copy under mu_, so the run works from one consistent set of prefs.
    prefs = prefs_;
  }
  if (prefs.Source.empty()) {
    fail(ctx, "NO_CATALOGUE", "");
    co_return;
  }
  auto got = co_await fetch(ctx, prefs.Source);
  if (ctx->done()) co_return;
  catalogue::Catalogue cat;
  std::optional<catalogue::Provider> provider;
  bool fromSaved = false;
  // When the fetch fails, the saved text is used if there is one; fromSaved then gives a 5-minute
  // refresh interval.
  if (!got) {
    if (prefs.Text.empty()) {
      fail(ctx, "CATALOGUE", catalogue::ExplainedMessage(got.error()));
      co_return;
    }
    logf_("catalogue: %v; using the saved copy", got.error());
    auto parsed = catalogue::Parse(prefs.Text);
    if (!parsed) {
      fail(ctx, "CATALOGUE", parsed.error().message());
      co_return;
    }
    cat = std::move(*parsed);
    provider = prefs.Provider;
    fromSaved = true;
  } else {
    remember(ctx, prefs.Source, *got);
    cat = got->cat;
    provider = got->provider;
  }

  // The random credentials are the internal login that the proof and the packet engine use.
  auto live = std::make_shared<Live>(RandomCredential(), RandomCredential(), cat, ctx);
  const bool proxy = prefs.proxyMode();
  if (proxy) {
    live->listen = prefs.listenAddr();
    if (prefs.ProxyUser.empty()) {
      live->login = false;  // an open proxy on the user's own address
    } else {
      auto check = std::make_shared<LoginCheck>(prefs.ProxyUser, prefs.ProxyPass);
      // The proxy accepts either the internal credentials or the user's own proxy login.
      live->authorize = [user = live->user, pass = live->pass, check](std::string_view u, std::string_view p) {
        return switchboard::CredentialsMatch(u, p, user, pass) || (*check)(u, p);
      };
    }
  }
  auto cfg = config(cat, prefs.Direct, *live, "");
  // A config error and a construction error are both reported as CATALOGUE.
  auto sbr = cfg ? newSwitchboard(cat, std::move(*cfg)) : Result<std::shared_ptr<switchboard::Switchboard>>(cfg.error());
  if (!sbr) {
    fail(ctx, "CATALOGUE", sbr.error().message());
    co_return;
  }
  std::shared_ptr<switchboard::Switchboard> sb = *sbr;
  // A child of the run's context; cancelling it ends this switchboard without ending the run.
  Ctx life = Context::WithCancel(ctx);
  sb->Attach(life);
  {
    std::lock_guard lk(live->mu);
    live->sb = sb;
    live->life = life;
  }
  {
    std::lock_guard lk(mu_);
    live_ = live;
  }

  // Every way out from here: the system down, the listener closed, the
  // memory saved, `live` gone, the switchboard ended.
  SystemPtr system;
  struct WayOut {
    Session* s;
    std::shared_ptr<Live> live;
    SystemPtr* system;
    // On exit the system goes down first, then the listener closes and the current switchboard's
    // memory is saved. live_ is cleared only if it still points to this run, and the switchboard's
    // life is cancelled last.
    ~WayOut() {
      if (*system) (*system)->Down();
      std::shared_ptr<switchboard::Switchboard> cur;
      std::shared_ptr<ProxyListener> proxy;
      Ctx life;
      {
        std::lock_guard lk(live->mu);
        cur = live->sb;
        proxy = std::move(live->proxy);
        life = live->life;
      }
      if (proxy) proxy->close();
      if (cur) {
        if (Error e = cur->SaveMemory()) s->logf_("memory: %v", e);
      }
      {
        std::lock_guard lk(s->mu_);
        if (s->live_ == live) s->live_.reset();
      }
      if (life) life->cancel();
    }
  } wayOut{this, live, &system};

  logf_("%d paths, saved copy: %v", sb->Order().size(), fromSaved);
  const std::string probe = probeAddress(cat);
  // Without a login, the proof speaks SOCKS with no credentials.
  const std::string proveUser = live->login ? live->user : std::string();
  const std::string provePass = live->login ? live->pass : std::string();

  Proof proof;
  std::string lastErr;
  // Each attempt publishes "proving" with its number and the previous attempt's error, and the
  // loop continues until a proof succeeds or ctx ends. hooks_.Prove, when set, replaces prove.
  for (int n = 1;; ++n) {
    State st;
    st.Name = "proving";
    st.Attempt = n;
    st.Error = lastErr;
    publish(ctx, st);
    if (hooks_.Prove) {
      proof = co_await hooks_.Prove(ctx, sb, proveUser, provePass, probe);
    } else {
      proof = co_await prove(ctx, sb, proveUser, provePass, probe);
    }
    if (ctx->done()) co_return;
    if (proof.OK) break;
    logf_("proof %d: %s", n, proof.Error);
    lastErr = proof.Error;
    // The index is capped at the last entry: attempt 7 gives min(7, 5) - 1 = 4, a 30 s pause.
    int pause = kProvePauses[std::min(n, 5) - 1];
    if (!co_await sleep(ctx, seconds(pause))) co_return;
  }

  // The listener starts only after a successful proof; each connection goes through HandOver to
  // the switchboard current at that moment.
  if (proxy) {
    ConnHandler handler = [live](Ctx, ConnPtr c) { return HandOver(live, std::move(c)); };
    auto l = ProxyListener::Start(ex_, ctx, prefs.listenAddr(), handler, logf_);
    if (!l) {
      fail(ctx, "TUNNEL", l.error().message());
      co_return;
    }
    {
      std::lock_guard lk(live->mu);
      live->proxy = *l;
    }
    logf_("proxy listening on %s", (*l)->addr());
  } else {
    Result<SystemPtr> up = hooks_.Up ? hooks_.Up(NodeAddrs(cat), logf_)
                                     : Result<SystemPtr>(Error::New("system: no system layer"));
    if (!up) {
      fail(ctx, "ESTABLISH", up.error().message());
      co_return;
    }
    system = *up;
    // KeepNodes is kept on live so that replace can pass on the new catalogue's node addresses.
    if (system && system->KeepNodes) {
      std::lock_guard lk(live->mu);
      live->keep = system->KeepNodes;
    }
    ConnHandler handler = [live](Ctx, ConnPtr c) { return HandOver(live, std::move(c)); };
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    Error err = Error::New("tunnel: no packet engine");
    if (hooks_.Serve) err = co_await hooks_.Serve(ctx, system, handler, live->user, live->pass, logf_);
    if (err) {
      fail(ctx, "TUNNEL", err.message());
      co_return;
    }
  }

  State on;
  on.Name = "on";
  // The published state carries the winning proof and whether the catalogue is the saved copy.
  on.Proof_ = proof;
  on.SinceMs = nowMs();
  on.FromSaved = fromSaved;
  publish(ctx, on);
  logf_("on: %s %s, %d ms to the first byte", proof.Path, proof.Rail, proof.FirstByteMs);

  // Follow reports network changes; each one re-tags the current switchboard and nudges refresh.
  if (system && system->Follow) {
    std::weak_ptr<Session> weak = weak_from_this();
    auto onChange = [weak, live](std::string name) {
      if (auto s = weak.lock()) s->networkChanged(live, name);
    };
    Spawn(ex_, system->Follow(ctx, onChange));
  }
  // Refresh runs until ctx ends; WayOut then tears everything down.
  co_await refresh(ctx, live, prefs.Source, interval(provider, fromSaved));
}

}  // namespace sb::service
