#include "switchboard/switchboard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/buffer_pool.h"
#include "core/format.h"
#include "core/runtime.h"
#include "core/socket_conn.h"
#include "switchboard/flow.h"
#include "switchboard/resolve.h"
#include "switchboard/thresholds.h"
#include "wire/dial/dial_tcp.h"
#include "wire/tls/gate.h"

namespace sb::switchboard {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string LowerHost(std::string h) {
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Host (without port) of an address, lower-cased; empty when it does not parse.
std::string UrlHost(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string h = std::string(u->host());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return LowerHost(h);
}

// Ports whose protocols let the server speak first: no point waiting for the client.
bool ServerSpeaksFirst(int port) {
  switch (port) {
    case 21: case 25: case 110: case 143: case 587: case 2525: case 3306:
      return true;
    default:
      return false;
  }
}

// A listening socket on `ep` (close-on-exec, address reuse as usual for a
// listener that must come back on its own port).
std::shared_ptr<tcp::acceptor> ListenOn(const asio::any_io_executor& ex, const tcp::endpoint& ep,
                                        boost::system::error_code& ec) {
  auto acc = std::make_shared<tcp::acceptor>(ex);
  ec = OpenCloexec(*acc, ep.protocol());
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acc;
}

// Whether `ec` is one of the system's errno values `codes`.
bool IsErrno(const boost::system::error_code& ec, std::initializer_list<int> codes) {
  if (ec.category() != boost::system::system_category()) return false;
  return std::find(codes.begin(), codes.end(), ec.value()) != codes.end();
}

// Accept errors that say the process or the system is short of descriptors
// or memory. The listener itself is fine: closing it would only hand the port
// to whoever binds it first, so it stays and accepting waits a little.
bool OutOfResources(const boost::system::error_code& ec) { return IsErrno(ec, {EMFILE, ENFILE, ENOBUFS, ENOMEM}); }

// Accept errors about one connection that went away before it was taken.
bool OneConnectionLost(const boost::system::error_code& ec) {
  return IsErrno(ec, {ECONNABORTED, ETIMEDOUT, EAGAIN, EPROTO, EINTR});
}

// Reports from wires (handshake and connection ends) arrive on their dialing
// threads, perhaps while their callers hold locks of their own; each is
// handed to the brain by a task of its own on this thread.
asio::thread_pool& Reports() {
  static asio::thread_pool* pool = new asio::thread_pool(1);  // lives for the process
  return *pool;
}

void report(std::function<void()> fn) { asio::post(Reports(), std::move(fn)); }

}  // namespace

Result<std::shared_ptr<Switchboard>> Switchboard::New(const catalogue::Catalogue& cat, Config cfg, WireFactory build) {
  if (!build) build = [](const wire::PathSpec& s) { return wire::Build(s); };
  std::shared_ptr<Switchboard> s(new Switchboard());
  if (!cat.ControlProbes.empty()) cfg.ControlProbes = cat.ControlProbes;
  if (!cfg.Clock) cfg.Clock = SystemClock();
  s->cfg_ = std::move(cfg);
  s->cat_ = cat;
  s->started_ = s->cfg_.Clock->instant();
  s->savedAt_ = s->cfg_.Clock->nowMs();
  s->newEpoch();

  std::vector<std::string> hosts;
  for (const auto& e : cat.Paths) hosts.push_back(e.Spec.Host);
  auto ips = resolveIPs(hosts);

  for (const auto& e : cat.Paths) {
    const auto& spec = e.Spec;
    if (spec.Kind == "olcrtc" &&
        std::find(s->cfg_.Hosted.begin(), s->cfg_.Hosted.end(), "olcrtc") == s->cfg_.Hosted.end()) {
      s->skipped_.push_back(e.ID + ": " + spec.Kind + " paths are not run by this app");
      continue;
    }
    auto w = build(spec);
    if (!w) {
      s->skipped_.push_back(e.ID + ": " + w.error().message());
      continue;
    }
    brain::PathInfo info;
    info.ID = e.ID;
    info.SNI = spec.ServerSNI();
    auto ip = ips.find(spec.Host);
    info.IP = ip != ips.end() ? ip->second : spec.Host;
    info.Rail = spec.Rail();
    info.White = e.Labels.White;
    info.Net = e.Labels.Net;
    info.Group = e.Labels.Group;
    info.Door = e.Labels.Door;
    info.NotHTTP = !spec.HTTPLike();
    if (auto& cw = *w; cw->Can().WatchConns) {
      std::weak_ptr<Switchboard> weak = s;
      std::string id = e.ID;
      cw->WatchConns([weak, id, clock = s->cfg_.Clock](wire::ConnEnd end, uint64_t bytes, TimePoint made) {
        // The connection's age counts the time the computer slept, which
        // the monotonic `made` leaves out.
        Instant at = clock->instant();
        int64_t now = at.wallMs;
        int64_t slept = clock->sleptSince(made);
        int64_t madeAwake = std::chrono::duration_cast<std::chrono::milliseconds>(made.time_since_epoch()).count();
        int64_t madeMs = now - (at.awakeMs - madeAwake) - slept;
        report([weak, id, end, bytes, madeMs, slept, now] {
          auto sb = weak.lock();
          if (!sb) return;
          std::lock_guard lk(sb->mu_);
          sb->brain_->NoteConnEnd(id, end, static_cast<int64_t>(bytes), madeMs, slept,
                                  now);
        });
      });
    }
    s->wires_[e.ID] = std::move(*w);
    s->infos_[e.ID] = info;
    s->carried_[e.ID] = std::make_shared<Carried>();
    s->order_.push_back(e.ID);
  }
  if (s->order_.empty()) return Error::New("switchboard: no usable paths");

  std::vector<brain::PathInfo> infos;
  for (const auto& id : s->order_) infos.push_back(s->infos_[id]);
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  s->brain_ = std::make_unique<brain::Brain>(s->cfg_.Ctx, std::move(infos), seed, s->cfg_.Brain);

  if (!s->cfg_.ProbeURL.empty()) s->probeHost_ = UrlHost(s->cfg_.ProbeURL);
  if (!s->probeHost_.empty()) s->probeHosts_.push_back(s->probeHost_);
  for (const auto& u : cat.ProbeURLs) {
    if (auto h = UrlHost(u); !h.empty()) s->probeHosts_.push_back(h);
  }

  int64_t now = s->cfg_.Clock->nowMs();
  for (const auto& id : s->order_) {
    if (s->wires_[id]->Can().Hosted) s->brain_->Sleep(id, now, "its transport is down");
  }
  brain::Priors priors;
  for (const auto& [ctx, byPath] : cat.Priors) {
    for (const auto& [path, p] : byPath) priors[ctx][path] = brain::Prior{p.A, p.B};
  }
  s->brain_->SetPriors(std::move(priors));
  if (auto mem = LoadMemory(s->cfg_.MemoryFile, now, s->cfg_.Log)) {
    s->brain_->SetMemory(std::move(*mem));
    s->memWriter_ = std::make_unique<MemoryWriter>(s->cfg_.MemoryFile);
  }
  s->brain_->Seed(now);

  // One watcher per process: the switchboard made last hears every handshake.
  wire::WatchHandshakes([weak = std::weak_ptr<Switchboard>(s), clock = s->cfg_.Clock](const std::string& path, int64_t gapMs,
                                                               wire::HandshakeEnd end) {
    report([weak, path, gapMs, end, clock] {
      auto sb = weak.lock();
      if (!sb) return;
      std::lock_guard lk(sb->mu_);
      sb->brain_->NoteHandshake(path, gapMs, end, clock->nowMs());
    });
  });
  return s;
}

Switchboard::~Switchboard() {
  std::lock_guard lk(epochMu_);
  if (epoch_) epoch_->cancel();
}

Ctx Switchboard::epoch() {
  std::lock_guard lk(epochMu_);
  return epoch_;
}

void Switchboard::newEpoch() {
  Ctx old;
  {
    std::lock_guard lk(epochMu_);
    old = std::move(epoch_);
    epoch_ = Context::WithCancel(Context::Background());
  }
  if (old) old->cancel();
}

std::shared_ptr<wire::Wire> Switchboard::wireOf(const std::string& path) const {
  auto it = wires_.find(path);
  return it == wires_.end() ? nullptr : it->second;
}

std::shared_ptr<Carried> Switchboard::carriedOf(const std::string& path) const {
  auto it = carried_.find(path);
  return it == carried_.end() ? nullptr : it->second;
}

void Switchboard::closeWires() {
  for (auto& [id, w] : wires_) w->Close();
}

std::string Switchboard::ListenAddr() {
  std::lock_guard lk(lnMu_);
  return lnAddr_;
}

Error Switchboard::Start(const asio::any_io_executor& ex, Ctx ctx) {
  // Listen is "host:port"; the host may be an IPv6 literal in brackets.
  std::string addr = cfg_.Listen;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(addr.c_str() + colon + 1);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Errorf("listen tcp %s: %v", addr, Error::FromCode(ec));
  auto acc = ListenOn(ex, tcp::endpoint(ip, static_cast<uint16_t>(port)), ec);
  if (ec) return Errorf("listen tcp %s: %v", addr, Error::FromCode(ec));
  {
    std::lock_guard lk(lnMu_);  // known before Start returns (port 0 picks one)
    std::ostringstream os;
    os << acc->local_endpoint();
    lnAddr_ = os.str();
  }
  Spawn(ex, serveListener(ex, std::move(ctx), acc));
  return Error();
}

Task<void> Switchboard::serveListener(asio::any_io_executor ex, Ctx ctx, std::shared_ptr<void> accAny) {
  auto self = shared_from_this();
  auto acc = std::static_pointer_cast<tcp::acceptor>(accAny);
  auto own = [&](std::shared_ptr<tcp::acceptor> a) {
    std::lock_guard lk(lnMu_);
    std::ostringstream os;
    os << a->local_endpoint();
    lnAddr_ = os.str();
    closeListener_ = [a, ex] { asio::post(ex, [a] { boost::system::error_code ig; a->close(ig); }); };
  };
  {
    std::lock_guard lk(mu_);
    life_ = ctx;
  }
  own(acc);
  auto hook = ctx->onCancel([weak = weak_from_this()] {
    auto s = weak.lock();
    if (!s) return;
    std::function<void()> close;
    {
      std::lock_guard lk(s->lnMu_);
      close = s->closeListener_;
    }
    if (close) close();
    s->closeWires();
  });
  cfg_.Log("listening on %s (%d paths, ctx=%s)", cfg_.Listen, order_.size(), CtxName());
  tcp::endpoint where = acc->local_endpoint();
  // Back-off while the process is out of descriptors or memory; reset by the
  // next accept that works.
  const auto firstPause = std::chrono::milliseconds(50), longestPause = std::chrono::milliseconds(1000);
  auto pause = firstPause;
  for (;;) {
    Executor strand = NewStrand(ex);
    auto [ec, sock] = co_await AcceptCloexec(*acc, strand);
    if (ctx->done()) co_return;
    if (!ec) {
      pause = firstPause;
      if (!admit()) {
        boost::system::error_code ig;
        sock.close(ig);
        continue;
      }
      Spawn(strand, self->handle(ctx, WrapSocket(std::move(sock))));
      continue;
    }
    if (OneConnectionLost(ec)) continue;
    if (OutOfResources(ec)) {
      if (pause == firstPause) {
        cfg_.Log("accept on %s failed (%v), keeping the listener and trying again", ListenAddr(),
                 Error::FromCode(ec));
      }
      if (Error e = co_await Sleep(ctx, pause); e) co_return;
      pause = std::min(pause * 2, longestPause);
      continue;
    }
    cfg_.Log("listener on %s failed (%v), listening again", ListenAddr(), Error::FromCode(ec));
    boost::system::error_code ig;
    acc->close(ig);
    // Listen again on the same address: at once, then after 50 ms, doubling to 2 s.
    auto wait = std::chrono::milliseconds(50);
    for (bool first = true;; first = false) {
      if (!first) {
        if (Error e = co_await Sleep(ctx, wait); e) co_return;
        wait = std::min(wait * 2, std::chrono::milliseconds(2000));
      }
      boost::system::error_code lec;
      auto fresh = ListenOn(ex, where, lec);
      if (lec) continue;
      if (ctx->done()) {
        fresh->close(lec);
        co_return;
      }
      acc = fresh;
      own(acc);
      break;
    }
  }
}

bool Switchboard::admit() {
  int64_t cap = cfg_.MaxConns;
  int64_t before = n_.active.fetch_add(1);
  if (cap <= 0 || before < cap) {
    if (before + 1 < cap) overCap_.store(false, std::memory_order_relaxed);
    return true;
  }
  n_.active.fetch_sub(1);
  if (!overCap_.exchange(true, std::memory_order_relaxed)) {
    cfg_.Log("%d connections open: closing new ones until some end", cap);
  }
  return false;
}

void Switchboard::Attach(Ctx ctx) {
  {
    std::lock_guard lk(mu_);
    life_ = ctx;
  }
  lifeHook_ = ctx->onCancel([weak = weak_from_this()] {
    if (auto s = weak.lock()) s->closeWires();
  });
  cfg_.Log("serving in process (%d paths, ctx=%s)", order_.size(), CtxName());
}

// Not a coroutine itself: the reference is taken when the caller makes the
// task, so the switchboard stays however late the task starts.
Task<void> Switchboard::ServeConn(Ctx ctx, ConnPtr conn) {
  return serveConn(shared_from_this(), std::move(ctx), std::move(conn));
}

Task<void> Switchboard::serveConn(std::shared_ptr<Switchboard> self, Ctx ctx, ConnPtr conn) {
  if (!self->admit()) {
    conn->close();
    co_return;
  }
  co_await self->handle(std::move(ctx), std::move(conn));
}

std::string Switchboard::CtxName() {
  std::lock_guard lk(mu_);
  return brain_->Ctx();
}

bool Switchboard::Restricted() {
  std::lock_guard lk(mu_);
  return brain_->Restricted();
}

void Switchboard::EnterRestricted() {
  std::lock_guard lk(mu_);
  brain_->EnterRestricted(clock()->nowMs());
}

bool Switchboard::refused() {
  if (!cfg_.Pressed || !cfg_.Pressed()) return false;
  n_.shed.fetch_add(1);
  return true;
}

Task<void> Switchboard::handle(Ctx ctx, ConnPtr conn) {
  // The caller's reference may go while the connection is served (a
  // replaced switchboard drops out of its session): the counters and the
  // brain stay until the connection is done.
  auto self = shared_from_this();
  // `active` was raised by admit().
  struct Release {
    Counters& n;
    ~Release() { n.active.fetch_sub(1); }
  } release{n_};
  // The greeting's frame (the request, the first bytes) is gone before the
  // flow starts: this one stays small for the flow's whole life.
  std::shared_ptr<Flow> flow = co_await greet(ctx, std::move(conn));
  if (flow) co_await flow->serve(std::move(ctx));
}

Task<std::shared_ptr<Flow>> Switchboard::greet(Ctx ctx, ConnPtr conn) {
  auto self = shared_from_this();
  conn->setDeadline(Clock::now() + std::chrono::seconds(10));
  auto req = co_await readSocks5(*conn, cfg_.User, cfg_.Pass, cfg_.Authorize);
  if (!req) {
    conn->close();
    co_return nullptr;
  }
  if (req->Cmd == kCmdUdpInTcp) {
    // UDP associations are not carried yet: say so the protocol's way.
    co_await writeSocksReply(*conn, kReplyCommandNotSupported);
    conn->close();
    co_return nullptr;
  }
  if (!routable(req->Host)) {
    co_await writeSocksReply(*conn, kReplyNotAllowed);
    conn->close();
    co_return nullptr;
  }
  if (refused()) {
    co_await writeSocksReply(*conn, kReplyGeneralFailure);
    conn->close();
    co_return nullptr;
  }
  if (isDirectHost(req->Host)) {
    co_await serveDirect(ctx, *conn, *req);
    conn->close();
    co_return nullptr;
  }
  if (ruDirectHost(req->Host)) {
    bool connected = co_await serveRuDirect(ctx, *conn, *req);
    if (connected) {
      conn->close();
      co_return nullptr;
    }
  }
  n_.flows.fetch_add(1);
  if (Error e = co_await writeSocksReply(*conn, kReplySuccess); e) {
    conn->close();
    co_return nullptr;
  }

  // The client's first bytes, if it sends any soon, travel with the dial.
  auto wait = ServerSpeaksFirst(req->Port) ? std::chrono::milliseconds(1) : cfg_.FirstPayloadWait;
  conn->setDeadline(Clock::now() + wait);
  // A buffer is taken only once something arrived: a thousand quiet clients
  // waiting here hold none.
  std::vector<uint8_t> prelude;
  if (Error e = co_await conn->waitReadable(); e) {
    if (!is(e, errs::kTimeout)) {
      conn->close();
      co_return nullptr;
    }
  } else {
    PooledBuffer buf = BigPool().get();
    auto r = co_await conn->read(std::span<uint8_t>(buf.data(), 16384));
    if (r) {
      prelude.assign(buf.data(), buf.data() + *r);
    } else if (!is(r.error(), errs::kTimeout)) {
      conn->close();
      co_return nullptr;
    }
  }
  conn->setDeadline(kNoDeadline);
  co_return std::make_shared<Flow>(self, std::move(conn), wire::Target{req->Host, req->Port}, std::move(prelude));
}

void Switchboard::SetNetwork(const std::string& name) {
  std::string old, leader;
  MemorySnapshot snap;
  {
    std::lock_guard lk(mu_);
    old = brain_->Ctx();
    std::string_view plain = old;
    if (plain.size() >= 3 && plain.substr(plain.size() - 3) == ":wl") plain.remove_suffix(3);
    if (name.empty() || name == plain) return;
    int64_t now = clock()->nowMs();
    brain_->SwitchNetwork(name, now);
    leader = brain_->Leader();
    snap = snapshot(now);
  }
  TimePoint changed = Clock::now();
  cfg_.Log("network %s → %s (leader %s)", old, name, leader);
  if (Error e = writeMemory(snap); e) cfg_.Log("memory: %v", e);
  // What the old network taught about servers does not hold on the new one.
  wire::DefaultEnv().forgetServers();
  newEpoch();
  refreshAll(changed);
}

void Switchboard::refreshAll(TimePoint before) {
  for (const auto& id : order_) {
    auto w = wireOf(id);
    if (!w->Can().Refresh) continue;
    report([w, before] { w->Refresh(before); });
  }
}

Switchboard::Tally Switchboard::ReceiptTally() {
  std::lock_guard lk(mu_);
  return Tally{served_, blocked_, slept_};
}

std::vector<brain::Receipt> Switchboard::Receipts() {
  std::lock_guard lk(mu_);
  return receipts_;
}

void Switchboard::observe(brain::Receipt r) {
  MemorySnapshot snap;
  {
    std::lock_guard lk(mu_);
    r.Ctx = brain_->Ctx();
    // Only a receipt dropped because no path connects stays out of the
    // counters; other drops (a destination that refused, a flow across a
    // network change) still say how the flow went.
    int64_t netDownBefore = brain_->DropCounts().NetDown;
    brain_->Observe(r);
    if (LowerHost(r.Dst) != probeHost_ || probeHost_.empty()) {
      brain_->NoteQuiet(r);
      if (r.SleptMs < limits::kCalmSleptMs) {
        bool dropped = brain_->DropCounts().NetDown != netDownBefore;
        if (!dropped) {
          if (r.Sig() != brain::BlockSig::None) ++blocked_;
          else if (r.FirstByte()) ++served_;
        }
      } else {
        ++slept_;
      }
    }
    receipts_.push_back(r);
    if (cfg_.ReceiptHistory > 0 && receipts_.size() > static_cast<size_t>(cfg_.ReceiptHistory)) {
      receipts_.erase(receipts_.begin(), receipts_.end() - cfg_.ReceiptHistory);
    }
    // Here a receipt also drives the sweep, restriction and zone checks;
    // those join with the probes.
    int64_t now = clock()->nowMs();
    if (int64_t every = cfg_.MemorySaveEvery.count(); every > 0 && !succeeded_ && now - savedAt_ >= every) {
      savedAt_ = now;
      snap = snapshot(now);
    }
  }
  if (Error e = writeMemory(snap); e) cfg_.Log("memory: %v", e);
  cfg_.Log("receipt %s %s wire=%dms fb=%dms down=%d up=%d dur=%dms stalls=%d dst=%s", r.Path, ToString(r.End),
           r.WireReadyMs, r.FirstByteMs, r.Down, r.Up, r.DurMs, r.Stalls, r.Dst);
}

void Switchboard::noteAnswered(const std::string& path, int64_t startMs) {
  std::lock_guard lk(mu_);
  brain_->NoteAnswered(path, startMs, clock()->nowMs());
}

void Switchboard::noteStall(const std::string& path, int64_t startMs) {
  std::lock_guard lk(mu_);
  brain_->NoteStall(path, startMs, clock()->nowMs());
}

void Switchboard::noteUnanswered(const std::string& path, int64_t startMs) {
  std::lock_guard lk(mu_);
  brain_->NoteUnanswered(path, startMs, clock()->nowMs());
}

void Switchboard::noteGoodput(const std::string& path, int64_t bytes, int64_t ms, int64_t startMs) {
  std::lock_guard lk(mu_);
  brain_->NoteGoodput(path, bytes, ms, startMs, clock()->nowMs());
}

void Switchboard::noteSlow(const std::string& path, int64_t bytes, int64_t ms, int64_t startMs) {
  std::lock_guard lk(mu_);
  brain_->NoteSlow(path, bytes, ms, startMs, clock()->nowMs());
}

bool Switchboard::tripped(const std::string& path, int64_t now) {
  std::lock_guard lk(mu_);
  return brain_->Cfg().Breaker.Enabled && brain_->Tripped(path, now);
}

bool Switchboard::leaderHeld(int64_t now) {
  std::lock_guard lk(mu_);
  return brain_->LeaderHeld(now);
}

int64_t Switchboard::probeLost(const std::string& path) {
  std::lock_guard lk(mu_);
  return brain_->ProbeLost(path);
}

void Switchboard::markLost(const std::string& path, int64_t at) {
  std::lock_guard lk(lostMu_);
  lostAt_[path] = at;
}

int64_t Switchboard::lostAt(const std::string& path) {
  std::lock_guard lk(lostMu_);
  auto it = lostAt_.find(path);
  return it == lostAt_.end() ? 0 : it->second;
}

brain::Choice Switchboard::pick(int64_t now, const std::string& dst, brain::DstClass cls) {
  std::lock_guard lk(mu_);
  return brain_->Pick(now, dst, cls);
}

brain::Choice Switchboard::pinned(const std::string& path) {
  std::lock_guard lk(mu_);
  return brain_->Pinned(path);
}

std::string Switchboard::escape(int64_t now, const std::vector<std::string>& tried) {
  std::lock_guard lk(mu_);
  return brain_->Escape(now, tried);
}

std::string Switchboard::lateWhite(int64_t now, const std::vector<std::string>& list) {
  std::lock_guard lk(mu_);
  return brain_->LateWhite(now, list);
}

int64_t Switchboard::acquireSlot(const std::string& path, int64_t now) {
  const brain::PathInfo& info = infos_.at(path);
  std::lock_guard lk(mu_);
  return brain_->Gov().Acquire(info.SNI, info.IP, now);
}

void Switchboard::releaseSlot(const std::string& path, int64_t slot) {
  const brain::PathInfo& info = infos_.at(path);
  std::lock_guard lk(mu_);
  brain_->Gov().Release(info.SNI, info.IP, slot);
}

void Switchboard::noteRace(const std::string& first, bool lost, int64_t startMs, int64_t now) {
  std::lock_guard lk(mu_);
  brain_->NoteRace(first, lost, startMs, now);
}

void Switchboard::Inherit(Switchboard& old) {
  std::vector<brain::Receipt> receipts;
  int64_t served, blocked, slept;
  {
    std::lock_guard lk(old.mu_);
    old.succeeded_ = true;
    receipts = old.receipts_;
    served = old.served_;
    blocked = old.blocked_;
    slept = old.slept_;
  }
  std::lock_guard lk(mu_);
  started_ = old.started_;
  n_.flows = old.n_.flows.load();
  n_.retries = old.n_.retries.load();
  n_.paced = old.n_.paced.load();
  n_.pacedMs = old.n_.pacedMs.load();
  n_.pacedMaxMs = old.n_.pacedMaxMs.load();
  n_.udp = old.n_.udp.load();
  n_.direct = old.n_.direct.load();
  receipts_ = std::move(receipts);
  served_ = served;
  blocked_ = blocked;
  slept_ = slept;
  for (auto& [id, c] : carried_) {
    auto it = old.carried_.find(id);
    if (it != old.carried_.end()) c = it->second;
  }
}

}  // namespace sb::switchboard

namespace sb::switchboard {

// ---- memory file ----

MemorySnapshot Switchboard::snapshot(int64_t now) {
  if (!memWriter_) return {};
  const brain::Memory* m = brain_->Remember(now);
  if (!m) return {};
  auto bytes = EncodeMemory(*m);
  if (!bytes) return {};
  return MemorySnapshot{std::move(*bytes), ++saveSeq_};
}

Error Switchboard::writeMemory(const MemorySnapshot& s) {
  if (!memWriter_ || s.bytes.empty()) return Error();
  return memWriter_->Write(s);
}

Error Switchboard::SaveMemory() {
  MemorySnapshot snap;
  {
    std::lock_guard lk(mu_);
    snap = snapshot(clock()->nowMs());
  }
  return writeMemory(snap);
}

// ---- status and receipt views ----

namespace {

constexpr int64_t kRecentWindowMs = 900000;   // "recent_15m"
constexpr int64_t kAnswerWindowMs = 1800000;  // "answer_ms", "answer_n"
constexpr size_t kRecentViews = 50;           // "recent_receipts"

// A histogram's buckets up to the last non-zero one; empty when all are 0.
template <size_t N>
std::vector<int64_t> Cut(const std::array<int64_t, N>& n) {
  size_t end = N;
  while (end > 0 && n[end - 1] == 0) --end;
  return std::vector<int64_t>(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(end));
}

Volume VolStatus(const brain::PathState& st) {
  Volume v;
  v.FlowReset = Cut(st.CutReset.n);
  v.FlowStall = Cut(st.CutStall.n);
  v.FlowEnded = Cut(st.Ended.n);
  v.ConnOurs = Cut(st.ConnOurs.n);
  v.ConnFin = Cut(st.ConnFin.n);
  v.ConnReset = Cut(st.ConnReset.n);
  v.ConnDead = Cut(st.ConnDead.n);
  v.HsOK = Cut(st.HsOK.n);
  v.HsFail = Cut(st.HsFail.n);
  v.HsTimeout = Cut(st.HsTimeout.n);
  return v;
}

}  // namespace

std::vector<ReceiptView> Switchboard::recentViews() const {
  std::vector<ReceiptView> out;
  size_t from = receipts_.size() > kRecentViews ? receipts_.size() - kRecentViews : 0;
  out.reserve(receipts_.size() - from);
  for (size_t i = from; i < receipts_.size(); ++i) out.push_back(View(receipts_[i]));
  return out;
}

Status Switchboard::GetStatus() {
  Status s;
  s.Listen = cfg_.Listen;
  s.Catalogue = cat_.Title;
  s.Skipped = skipped_;
  // What the paths are does not change: read from the wires and the
  // catalogue before the lock (a wire's Spec may take a lock of its own).
  s.Paths.resize(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    PathStatus& p = s.Paths[i];
    p.ID = order_[i];
    wire::PathSpec spec = wireOf(p.ID)->Spec();
    p.Rail = spec.Rail();
    p.Server = spec.Host.empty() ? spec.Provider : Sprintf("%s:%d", spec.Host, spec.Port);
    for (const auto& e : cat_.Paths) {
      if (e.ID == p.ID) {
        p.Exit = e.Labels.Exit;
        break;
      }
    }
  }
  s.Flows = n_.flows.load();
  s.Active = n_.active.load();
  s.Retries = n_.retries.load();
  s.Paced = n_.paced.load();
  s.PacedMs = n_.pacedMs.load();
  s.PacedMax = n_.pacedMaxMs.load();
  s.UDP = n_.udp.load();
  s.Direct = n_.direct.load();
  s.Shed = n_.shed.load();

  std::lock_guard lk(mu_);
  const int64_t now = clock()->nowMs();
  // On the clock that keeps running while the computer sleeps (not the
  // wall clock, which may be set back and forth).
  s.UptimeSec = std::max<int64_t>(0, (clock()->instant().wallMs - started_.wallMs) / 1000);
  brain::Brain& b = *brain_;
  s.Ctx = b.Ctx();
  s.Leader = b.Leader();
  s.Dropped = b.Dropped();
  const brain::Drops& d = b.DropCounts();
  s.DropsBy = Drops{d.Sleep, d.Blocked, d.NetChange, d.NetDown, d.Dst};
  s.Served = served_;
  s.Blocked = blocked_;
  s.Slept = slept_;
  s.White = b.Restricted();
  s.VKOpen = b.VKOpen(now);
  if (brain::Verdict v = b.FreshVerdict(now); v != brain::Verdict::Unknown) s.Verdict = brain::ToString(v);
  s.CDNOpen = b.Cellular();
  s.Journal = static_cast<int64_t>(b.J().size());
  const brain::PathState fresh;
  for (PathStatus& p : s.Paths) {
    const brain::PathState* known = b.State(p.ID);
    const brain::PathState& st = known ? *known : fresh;
    p.Leader = !s.Leader.empty() && p.ID == s.Leader;
    p.DelivMean = st.DelivMean();
    p.FbMean = st.FbMean();
    p.Receipts = st.Receipts;
    p.Recent15m = std::count_if(st.recent.begin(), st.recent.end(),
                                [&](int64_t t) { return now - t <= kRecentWindowMs; });
    p.P90FirstByteMs = st.P90FirstByteMs();
    p.Cut16 = st.Cut16;
    p.Parked = b.Parked(p.ID, now);
    if (b.Tripped(p.ID, now)) {
      p.Tripped = brain::ToString(b.TripSig(p.ID, now));
      p.TrippedLeftMs = b.TrippedLeftMs(p.ID, now);
    }
    p.Served = st.Served;
    p.Blocked = st.Blocked;
    p.Asleep = b.Asleep(p.ID);
    if (auto c = carriedOf(p.ID)) {
      p.UpBytes = c->up.load();
      p.DownBytes = c->down.load();
    }
    p.GoodputBps = static_cast<int64_t>(st.GoodputBps);
    auto [answerMs, answerN] = st.Answer(now, kAnswerWindowMs);
    p.AnswerMs = answerMs;
    p.AnswerN = answerN;
    p.Vol = VolStatus(st);
    // Per-leg statistics of bonded paths ("bond") join here once a bonded
    // wire exists: its BondStats, read for wires that offer them.
  }
  s.Recent = recentViews();
  return s;
}

std::vector<ReceiptView> Switchboard::ReceiptViews() {
  std::lock_guard lk(mu_);
  std::vector<ReceiptView> out;
  out.reserve(receipts_.size());
  for (const auto& r : receipts_) out.push_back(View(r));
  return out;
}

}  // namespace sb::switchboard
