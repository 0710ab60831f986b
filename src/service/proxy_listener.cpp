/*
 * Runs the TCP accept loop of the proxy mode. Start parses the listen address, then opens, binds
 * and listens an acceptor on a strand of its own and records the bound address. It then spawns
 * Impl::serve, which gives each accepted socket, wrapped as a connection, to the handler on a new
 * strand. Impl is shared by the ProxyListener, the serve coroutine and a cancel hook on the
 * context. Closing through either the hook or close() takes effect once, and posts the acceptor's
 * close to its executor, which ends the pending accept.
 */
#include "service/proxy_listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <sstream>

#include "core/format.h"
#include "core/runtime.h"
#include "core/socket_conn.h"

namespace sb::service {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool ParseListen(const std::string& addr, tcp::endpoint& out) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = addr.substr(0, colon);
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos) return false;
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 literal must be in brackets
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) return false;
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (aec) return false;
  out = tcp::endpoint(ip, static_cast<uint16_t>(p));
  return true;
}

}  // namespace

bool ListenAddrOK(const std::string& addr) {
  tcp::endpoint ep;
  return ParseListen(addr, ep);
}

struct ProxyListener::Impl {
  Impl(asio::any_io_executor e) : ex(std::move(e)), acc(ex) {}
  asio::any_io_executor ex;
  tcp::acceptor acc;
  std::atomic<bool> closed{false};
  CancelHook hook;

  void close(const std::shared_ptr<Impl>& self) {
    // exchange makes only the first caller post the close.
    if (closed.exchange(true)) return;
    // The acceptor belongs to its executor: close it there.
    asio::post(ex, [self] {
      boost::system::error_code ig;
      self->acc.close(ig);
    });
  }

  // Each accept gets a new strand, which the handler then runs on. A socket accepted after close
  // or after ctx ended is dropped. operation_aborted or bad_descriptor means the acceptor was
  // closed; other errors are logged and retried after 100 ms.
  static Task<void> serve(std::shared_ptr<Impl> self, Ctx ctx, ConnHandler handler, LogFn logf) {
    for (;;) {
      Executor strand = NewStrand(self->ex);
      auto [ec, sock] = co_await AcceptCloexec(self->acc, strand);
      if (self->closed || ctx->done()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        logf("proxy listener: %v", Error::FromCode(ec));
        if (Error e = co_await Sleep(ctx, std::chrono::milliseconds(100)); e) co_return;
        continue;
      }
      Spawn(strand, handler(ctx, WrapSocket(std::move(sock))));
    }
  }
};

Result<std::shared_ptr<ProxyListener>> ProxyListener::Start(const asio::any_io_executor& ex, Ctx ctx,
                                                             const std::string& addr, ConnHandler handler,
                                                             LogFn logf) {
  tcp::endpoint ep;
  if (!ParseListen(addr, ep)) return Errorf("listen tcp %s: not an address and port", addr);
  // The acceptor lives on a strand of its own, where it is also closed.
  auto impl = std::make_shared<Impl>(NewStrand(ex));
  // Each step runs only if the earlier ones succeeded, so ec carries the first failure.
  // reuse_address lets a restart bind a port still in TIME_WAIT.
  boost::system::error_code ec = OpenCloexec(impl->acc, ep.protocol());
  if (!ec) impl->acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acc.bind(ep, ec);
  if (!ec) impl->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp %s: %v", addr, Error::FromCode(ec));
  auto l = std::shared_ptr<ProxyListener>(new ProxyListener());
  l->impl_ = impl;
  std::ostringstream os;
  os << impl->acc.local_endpoint();
  l->addr_ = os.str();
  // The hook holds only a weak pointer, so it does not keep Impl alive.
  impl->hook = ctx->onCancel([weak = std::weak_ptr<Impl>(impl)] {
    if (auto s = weak.lock()) s->close(s);
  });
  Spawn(impl->ex, Impl::serve(impl, std::move(ctx), std::move(handler), std::move(logf)));
  return l;
}

// serve holds its own reference to Impl and ends once the posted close aborts its accept.
ProxyListener::~ProxyListener() { close(); }

void ProxyListener::close() {
  if (impl_) impl_->close(impl_);
}

}  // namespace sb::service
