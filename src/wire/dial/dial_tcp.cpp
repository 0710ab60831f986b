/*
 * Opens every direct TCP connection: dialTCPWith connects an IP literal at once; a name is tried
 * first at its cached address under cachedTryTimeout, then resolved (system resolver or
 * settings.lookup) and its addresses raced by ConnectRace with families alternating and starts
 * staggered by attemptDelay. The winner's peer address goes into the AddrCache and the result is
 * wrapped in a RecordConn. Race state is shared with spawned attempts that outlive the race, and a
 * Notifier epoch wakes the racer when an attempt ends, a step times out or the budget runs out.
 * ListenUDP opens bound UDP sockets under the same control hook.
 */
#include "wire/dial/dial_tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "core/format.h"
#include "core/runtime.h"
#include "core/socket_conn.h"
#include "wire/dial/listen_udp.h"
#include "wire/dial/record_conn.h"

namespace sb::wire {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string AddrCache::get(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return {};
  // Example: an entry put at time t is returned up to t+299 s; at t+300 s it is erased and the
  // result is empty.
  if (clock_() - it->second.at >= kLifetime) {
    table_.erase(it);
    return {};
  }
  return it->second.ip;
}

void AddrCache::put(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  // Re-putting the same address keeps its time, so repeated dials to it do not extend its 300 s; a
  // new address replaces the entry and restarts the clock.
  if (it != table_.end() && it->second.ip == ip) return;
  table_[name] = Kept{ip, clock_()};
}

void AddrCache::drop(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  // A failure of an older address cannot erase a newer one that was put in the meantime.
  if (it != table_.end() && it->second.ip == ip) table_.erase(it);
}

void AddrCache::clear() {
  std::lock_guard lk(mu_);
  table_.clear();
}

std::string JoinHostPort(const std::string& host, int port) {
  // Any colon means an IPv6 literal: ("::1", 443) gives "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

Error ApplySettings(tcp::socket& s, int keepAliveSeconds) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // Only a failure to enable keep-alive is returned; the idle and interval values (both
  // keepAliveSeconds) and TCP_NODELAY are set best-effort.
  if (ec) return Error::FromCode(ec);
  int secs = keepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  s.set_option(tcp::no_delay(true), ec);
  return Error();
}

// The settings one attempt needs, copied: a losing attempt outlives its race.
// (A constructor: an aggregate handed to a coroutine by value trips GCC 12.)
struct SocketSettings {
  SocketSettings(int keepAlive, DialControl ctl) : keepAliveSeconds(keepAlive), control(std::move(ctl)) {}
  int keepAliveSeconds;
  DialControl control;
};

// One connection attempt under `ctx`, with the hook and the settings.
Task<Result<tcp::socket>> ConnectOne(Ctx ctx, tcp::endpoint ep, SocketSettings ss) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  if (auto ec = OpenCloexec(*sock, ep.protocol()); ec) co_return Error::FromCode(ec);
  if (ss.control) {
    // The control hook sees the socket before any setting or connect, and its error ends the
    // attempt.
    if (Error e = ss.control(sock->native_handle(), ep.protocol().family()); e) co_return e;
  }
  if (Error e = ApplySettings(*sock, ss.keepAliveSeconds); e) co_return e;
  // Checked before the hook is armed, so an already-ended context never starts a connect.
  if (ctx->done()) co_return ctx->err();
  auto hook = ctx->onCancel([sock, ex] {
    asio::post(ex, [sock] {
      boost::system::error_code ignored;
      sock->cancel(ignored);
    });
  });
  auto [cec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  hook.release();
  // The context's error takes precedence over the connect error, as in a cancelled connect.
  if (ctx->done()) co_return ctx->err();
  if (cec) co_return Error::FromCode(cec);
  co_return std::move(*sock);
}

// RFC 8305's order: the first family the resolver gave, then the other,
// alternating, each family keeping its own order.
std::vector<tcp::endpoint> AlternateFamilies(const std::vector<tcp::endpoint>& eps) {
  if (eps.empty()) return eps;
  bool firstV6 = eps.front().address().is_v6();
  std::vector<tcp::endpoint> same, other, out;
  // Example: [v6a, v6b, v4a] splits into same [v6a, v6b] and other [v4a] and is returned as [v6a,
  // v4a, v6b].
  for (const auto& ep : eps) (ep.address().is_v6() == firstV6 ? same : other).push_back(ep);
  for (size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

// The attempts of one race. Attempts outlive the race when they lose, so the
// state is shared; a socket that connects after the race is decided closes.
struct Race {
  std::mutex mu;
  Notifier changed;
  std::optional<tcp::socket> won;
  bool decided = false;
  // Attempts that ended in error; the race is lost once it equals the endpoint count.
  int failed = 0;
  Error firstErr;
};

Task<void> Attempt(std::shared_ptr<Race> race, Ctx ctx, tcp::endpoint ep, SocketSettings ss) {
  auto r = co_await ConnectOne(std::move(ctx), ep, std::move(ss));
  {
    std::lock_guard lk(race->mu);
    if (!r) {
      ++race->failed;
      if (!race->firstErr) race->firstErr = r.error();
    } else if (!race->decided) {
      race->decided = true;
      // The first attempt to connect wins; the racer takes the socket out of won.
      race->won.emplace(std::move(*r));
    }  // else: a loser that connected late; its socket closes here
  }
  // Notified outside the lock; a late winner's socket is destroyed when this coroutine ends.
  race->changed.notifyAll();
}

// Connects to the first of `eps` that answers, starting the attempts one
// attemptDelay apart (or as soon as the one before fails) and keeping the
// earlier ones running. All of it happens under `ctx`, which holds the budget.
Task<Result<ConnPtr>> ConnectRace(Ctx ctx, std::vector<tcp::endpoint> eps, const DialSettings& st) {
  if (eps.empty()) co_return Error::New("no addresses");
  if (eps.size() == 1) {
    auto r = co_await ConnectOne(ctx, eps.front(), SocketSettings{st.keepAliveSeconds, st.control});
    if (!r) co_return r.error();
    co_return WrapSocket(std::move(*r));
  }
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  Ctx raceCtx = Context::WithCancel(ctx);  // ends the losers once decided
  // Wakes the wait below when the caller's budget ends, not only when an attempt finishes.
  CancelHook wakeOnEnd = raceCtx->onCancel([race] { race->changed.notifyAll(); });
  size_t started = 0;
  std::optional<tcp::socket> won;
  for (;;) {
    int failedBefore;
    {
      std::lock_guard lk(race->mu);
      // Snapshot, so a failure during this round starts the next attempt at once.
      failedBefore = race->failed;
    }
    if (started < eps.size() && !raceCtx->done()) {
      Spawn(ex, Attempt(race, raceCtx, eps[started++], SocketSettings{st.keepAliveSeconds, st.control}));
    }
    // Wait for a winner, a failure, the end of the budget, or the delay.
    Ctx step = started < eps.size() ? Context::WithTimeout(raceCtx, st.attemptDelay) : raceCtx;
    // Example with three addresses and 250 ms: A starts at 0; with no answer by 250 ms B starts;
    // if B fails at 300 ms, C starts at once while A and B keep running.
    CancelHook wakeOnStep = step->onCancel([race] { race->changed.notifyAll(); });
    bool allFailed = false, nextNow = false;
    for (;;) {
      // The epoch is read before the state is checked, so a notify arriving between the check and
      // the wait is not missed.
      uint64_t seen = race->changed.epoch();
      {
        std::lock_guard lk(race->mu);
        if (race->won) {
          won = std::move(race->won);
          race->won.reset();
        } else if (race->failed == static_cast<int>(eps.size())) {
          allFailed = true;
        } else if (raceCtx->done()) {
          // Marking decided makes any socket that connects later close in its Attempt.
          race->decided = true;  // whatever connects from now on closes
        } else {
          nextNow = race->failed > failedBefore || step->done();
        }
        if (won || allFailed || race->decided || nextNow) break;
      }
      co_await race->changed.wait(seen);
    }
    if (won) break;
    if (allFailed || raceCtx->done()) {
      raceCtx->cancel();
      // The caller's context error is preferred when it ended; otherwise the first attempt's error
      // is returned.
      if (ctx->done()) co_return ctx->err();
      std::lock_guard lk(race->mu);
      co_return race->firstErr;
    }
  }
  // Ends the losing attempts still connecting.
  raceCtx->cancel();
  co_return WrapSocket(std::move(*won));
}

Task<Result<std::vector<tcp::endpoint>>> Resolve(Ctx ctx, const std::string& host, int port, const DialSettings& st) {
  std::vector<tcp::endpoint> eps;
  if (st.lookup) {
    auto ips = st.lookup(host);
    if (!ips) co_return Errorf("lookup %s: %v", host, ips.error());
    for (const auto& ip : *ips) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(ip, ec);
      // Texts that do not parse as an address are skipped; if none parse, ConnectRace fails with
      // "no addresses".
      if (!ec) eps.emplace_back(a, static_cast<uint16_t>(port));
    }
    co_return eps;
  }
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto hook = ctx->onCancel([resolver, ex] { asio::post(ex, [resolver] { resolver->cancel(); }); });
  auto [ec, results] =
      co_await resolver->async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  hook.release();
  if (ctx->done()) co_return ctx->err();
  if (ec) co_return Errorf("lookup %s: %v", host, Error::FromCode(ec));
  for (const auto& r : results) eps.push_back(r.endpoint());
  co_return eps;
}

}  // namespace

Task<Result<ConnPtr>> dialTCP(Ctx ctx, std::string host, int port, Env env) {
  DialSettings st;
  // Only the control hook comes from the environment; every other setting keeps its default.
  st.control = env.dialControl;
  co_return co_await dialTCPWith(std::move(ctx), std::move(host), port, *env.addrs, st);
}

Task<Result<ConnPtr>> dialTCPWith(Ctx ctx, std::string host, int port, AddrCache& cache,
                                  const DialSettings& st) {
  const std::string addr = JoinHostPort(host, port);
  auto wrap = [](ConnPtr c) -> ConnPtr { return std::make_unique<RecordConn>(std::move(c)); };
  // The range check runs before any resolving or connecting.
  if (port < 0 || port > 65535) co_return Errorf("dial tcp %s: invalid port", addr);

  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    std::vector<tcp::endpoint> one{tcp::endpoint(ip, static_cast<uint16_t>(port))};
    // A literal has no cache entry and gets the whole connectTimeout.
    auto r = co_await ConnectRace(Context::WithTimeout(ctx, st.connectTimeout), std::move(one), st);
    if (!r) co_return Errorf("dial tcp %s: %w", addr, r.error());
    co_return wrap(std::move(*r));
  }

  if (std::string cached = cache.get(host); !cached.empty()) {
    auto cip = asio::ip::make_address(cached, ec);
    if (!ec) {
      std::vector<tcp::endpoint> one{tcp::endpoint(cip, static_cast<uint16_t>(port))};
      auto r = co_await ConnectRace(Context::WithTimeout(ctx, st.cachedTryTimeout), std::move(one), st);
      if (r) co_return wrap(std::move(*r));
      // A failing cached address is dropped so the next dial resolves afresh; if the caller's
      // context ended, the error names the cached address instead of falling through.
      cache.drop(host, cached);
      if (ctx->done()) co_return Errorf("dial tcp %s: %w", JoinHostPort(cached, port), r.error());
    } else {
      // A cached text that no longer parses is dropped as well.
      cache.drop(host, cached);
    }
  }

  // The dial by name has its whole budget, however long the cached try took.
  Ctx dialCtx = Context::WithTimeout(ctx, st.connectTimeout);
  auto eps = co_await Resolve(dialCtx, host, port, st);
  if (!eps) co_return Errorf("dial tcp %s: %w", addr, eps.error());
  auto r = co_await ConnectRace(dialCtx, AlternateFamilies(*eps), st);
  if (!r) co_return Errorf("dial tcp %s: %w", addr, r.error());
  // When no TCP socket can be found under the connection, nothing is cached.
  if (auto* sock = TcpSocketOf(**r)) {
    boost::system::error_code rec;
    auto remote = sock->remote_endpoint(rec);
    if (!rec) {
      auto a = remote.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      cache.put(host, a.to_string());
    }
  }
  co_return wrap(std::move(*r));
}

namespace {
// Prefers a dual-stack IPv6 socket (v6_only off) and falls back to IPv4 when one cannot be opened;
// the control hook runs before binding to any address on an ephemeral port.
Result<asio::ip::udp::socket> OpenUDP(const asio::any_io_executor& ex, const DialControl& control, bool v4only) {
  using asio::ip::udp;
  udp::socket s(ex);
  boost::system::error_code ec;
  udp::endpoint any = v4only ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
  ec = OpenCloexec(s, any.protocol());
  if (ec && !v4only) {  // no IPv6 on this machine
    any = udp::endpoint(udp::v4(), 0);
    ec = OpenCloexec(s, any.protocol());
  }
  if (ec) return Error::FromCode(ec);
  if (any.protocol() == udp::v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (control) {
    if (Error e = control(s.native_handle(), any.protocol().family()); e) return e;
  }
  s.bind(any, ec);
  if (ec) return Error::FromCode(ec);
  return s;
}
}  // namespace

Result<asio::ip::udp::socket> ListenUDP(const asio::any_io_executor& ex, const Env& env) {
  return OpenUDP(ex, env.dialControl, false);
}
Result<asio::ip::udp::socket> ListenUDP4(const asio::any_io_executor& ex, const Env& env) {
  return OpenUDP(ex, env.dialControl, true);
}

}  // namespace sb::wire
