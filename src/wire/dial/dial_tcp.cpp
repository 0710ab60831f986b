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

#include "core/format.h"
#include "core/socket_conn.h"
#include "wire/dial/listen_udp.h"
#include "wire/dial/record_conn.h"

namespace sb::wire {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
DialControl& ControlSlot() {
  static DialControl control;
  return control;
}
}  // namespace

void SetDialControl(DialControl control) { ControlSlot() = std::move(control); }
const DialControl& dialControl() { return ControlSlot(); }

std::string AddrCache::get(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return {};
  if (clock_() - it->second.at >= kLifetime) {
    table_.erase(it);
    return {};
  }
  return it->second.ip;
}

void AddrCache::put(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  if (it != table_.end() && it->second.ip == ip) return;
  table_[name] = Kept{ip, clock_()};
}

void AddrCache::drop(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = table_.find(name);
  if (it != table_.end() && it->second.ip == ip) table_.erase(it);
}

void AddrCache::clear() {
  std::lock_guard lk(mu_);
  table_.clear();
}

AddrCache& addrCache() {
  static AddrCache* cache = new AddrCache();  // process-wide, never destroyed
  return *cache;
}

void ForgetAddrs() { addrCache().clear(); }

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

Error ApplySettings(tcp::socket& s, const DialSettings& st) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return Error::FromCode(ec);
  int secs = st.keepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  s.set_option(tcp::no_delay(true), ec);
  return Error();
}

// Tries each address in turn under `ctx`; the first that connects wins.
Task<Result<ConnPtr>> ConnectAny(Ctx ctx, std::vector<tcp::endpoint> eps, const DialSettings& st) {
  auto ex = co_await asio::this_coro::executor;
  Error last = Error::New("no addresses");
  for (const auto& ep : eps) {
    if (ctx->done()) break;
    auto sock = std::make_shared<tcp::socket>(ex);
    boost::system::error_code ec;
    sock->open(ep.protocol(), ec);
    if (ec) {
      last = Error::FromCode(ec);
      continue;
    }
    if (const auto& control = dialControl()) {
      if (Error e = control(sock->native_handle(), ep.protocol().family()); e) {
        last = e;
        continue;
      }
    }
    if (Error e = ApplySettings(*sock, st); e) {
      last = e;
      continue;
    }
    auto hook = ctx->onCancel([sock, ex] {
      asio::post(ex, [sock] {
        boost::system::error_code ignored;
        sock->cancel(ignored);
      });
    });
    auto [cec] = co_await sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    hook.release();
    if (!cec && !ctx->done()) co_return WrapSocket(std::move(*sock));
    last = ctx->done() ? ctx->err() : Error::FromCode(cec);
  }
  if (ctx->done()) co_return ctx->err();
  co_return last;
}

Task<Result<std::vector<tcp::endpoint>>> Resolve(Ctx ctx, const std::string& host, int port) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto hook = ctx->onCancel([resolver, ex] { asio::post(ex, [resolver] { resolver->cancel(); }); });
  auto [ec, results] =
      co_await resolver->async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  hook.release();
  if (ctx->done()) co_return ctx->err();
  if (ec) co_return Errorf("lookup %s: %v", host, Error::FromCode(ec));
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  co_return eps;
}

}  // namespace

Task<Result<ConnPtr>> dialTCP(Ctx ctx, std::string host, int port) {
  co_return co_await dialTCPWith(std::move(ctx), std::move(host), port, addrCache(), DialSettings{});
}

Task<Result<ConnPtr>> dialTCPWith(Ctx ctx, std::string host, int port, AddrCache& cache,
                                  const DialSettings& st) {
  const std::string addr = JoinHostPort(host, port);
  auto wrap = [](ConnPtr c) -> ConnPtr { return std::make_unique<RecordConn>(std::move(c)); };
  auto dialCtx = Context::WithTimeout(ctx, st.connectTimeout);
  if (port < 0 || port > 65535) co_return Errorf("dial tcp %s: invalid port", addr);

  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    std::vector<tcp::endpoint> one{tcp::endpoint(ip, static_cast<uint16_t>(port))};
    auto r = co_await ConnectAny(dialCtx, std::move(one), st);
    if (!r) co_return Errorf("dial tcp %s: %w", addr, r.error());
    co_return wrap(std::move(*r));
  }

  if (std::string cached = cache.get(host); !cached.empty()) {
    auto cip = asio::ip::make_address(cached, ec);
    if (!ec) {
      auto tryCtx = Context::WithTimeout(dialCtx, st.cachedTryTimeout);
      std::vector<tcp::endpoint> one{tcp::endpoint(cip, static_cast<uint16_t>(port))};
      auto r = co_await ConnectAny(tryCtx, std::move(one), st);
      if (r) co_return wrap(std::move(*r));
      cache.drop(host, cached);
      if (ctx->done()) co_return Errorf("dial tcp %s: %w", JoinHostPort(cached, port), r.error());
    } else {
      cache.drop(host, cached);
    }
  }

  auto eps = co_await Resolve(dialCtx, host, port);
  if (!eps) co_return Errorf("dial tcp %s: %w", addr, eps.error());
  auto r = co_await ConnectAny(dialCtx, std::move(*eps), st);
  if (!r) co_return Errorf("dial tcp %s: %w", addr, r.error());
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
Result<asio::ip::udp::socket> OpenUDP(const asio::any_io_executor& ex, bool v4only) {
  using asio::ip::udp;
  udp::socket s(ex);
  boost::system::error_code ec;
  udp::endpoint any = v4only ? udp::endpoint(udp::v4(), 0) : udp::endpoint(udp::v6(), 0);
  s.open(any.protocol(), ec);
  if (ec && !v4only) {  // no IPv6 on this machine
    any = udp::endpoint(udp::v4(), 0);
    s.open(any.protocol(), ec);
  }
  if (ec) return Error::FromCode(ec);
  if (any.protocol() == udp::v6()) s.set_option(asio::ip::v6_only(false), ec);
  if (const auto& control = dialControl()) {
    if (Error e = control(s.native_handle(), any.protocol().family()); e) return e;
  }
  s.bind(any, ec);
  if (ec) return Error::FromCode(ec);
  return s;
}
}  // namespace

Result<asio::ip::udp::socket> ListenUDP(const asio::any_io_executor& ex) { return OpenUDP(ex, false); }
Result<asio::ip::udp::socket> ListenUDP4(const asio::any_io_executor& ex) { return OpenUDP(ex, true); }

}  // namespace sb::wire
