/*
 * Adapts an Asio TCP or Unix stream socket to the Conn interface, plus helpers that open and
 * accept descriptors with close-on-exec set. Each SocketConn keeps its socket, closed flag,
 * deadlines and alarms in a shared State that posted handlers and alarms capture, so these may run
 * after the Conn is gone. A deadline is an alarm that cancels every pending operation on the
 * socket; each read or wait loop then finds operation_aborted and re-checks closed and its own
 * deadline to decide whether to return or retry. Writes go out with non-blocking sendmsg and wait
 * for writability only when the socket buffer is full.
 */
#include "core/socket_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <sstream>

#include "core/alarm.h"

namespace sb {
namespace {

namespace asio = boost::asio;

bool Passed(TimePoint t) { return t != kNoDeadline && Clock::now() >= t; }

// Returns an empty string when the endpoint cannot be read, for example on an unconnected or
// closed socket.
template <class Socket>
std::string EndpointText(const Socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  if (ec) return {};
  std::ostringstream os;
  os << ep;
  return os.str();
}

template <class Socket>
class SocketConn final : public Conn {
  // Shared with posted handlers and alarms, which may outlive the Conn.
  struct State {
    explicit State(Socket s) : sock(std::move(s)) {}
    Socket sock;
    // Atomic because coroutines read it without the mutex while close may run on another thread.
    std::atomic<bool> closed{false};
    std::mutex mu;  // guards the deadlines and alarms
    TimePoint readDeadline = kNoDeadline;
    TimePoint writeDeadline = kNoDeadline;
    Alarm readAlarm;
    Alarm writeAlarm;
  };

 public:
  explicit SocketConn(Socket s) : st_(std::make_shared<State>(std::move(s))) {}
  ~SocketConn() override { close(); }

  Socket& socket() { return st_->sock; }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return errs::kClosed;
      if (Passed(deadline(true))) co_return errs::kTimeout;
      auto [ec, n] = co_await st->sock.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::as_tuple(asio::use_awaitable));
      // Bytes that arrived are returned even if an error came with them; the error shows up on the
      // next call.
      if (n > 0) co_return n;
      if (!ec) continue;
      // cancel aborts every pending operation on the socket, so a read may be aborted for the
      // write deadline; then neither check fires and the read starts again.
      if (ec == asio::error::operation_aborted) {
        if (st->closed) co_return errs::kClosed;
        if (Passed(deadline(true))) co_return errs::kTimeout;
        continue;  // canceled for the write side's deadline
      }
      co_return Error::FromCode(ec);
    }
  }

  Task<Error> waitReadable() override {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return errs::kClosed;
      if (Passed(deadline(true))) co_return errs::kTimeout;
      auto [ec] = co_await st->sock.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return Error();
      if (ec == asio::error::operation_aborted) {
        if (st->closed) co_return errs::kClosed;
        if (Passed(deadline(true))) co_return errs::kTimeout;
        continue;  // canceled for the write side's deadline
      }
      co_return Error::FromCode(ec);
    }
  }

  // Every path returns a value here: a byte count, 0 when nothing is waiting now, kEOF when the
  // peer shut its side, or the error.
  std::optional<Result<size_t>> readNow(std::span<uint8_t> buf) override {
    if (st_->closed) return Result<size_t>(errs::kClosed);
    if (Passed(deadline(true))) return Result<size_t>(errs::kTimeout);
    for (;;) {
      ssize_t n = ::recv(st_->sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return Result<size_t>(static_cast<size_t>(n));
      if (n == 0) return Result<size_t>(errs::kEOF);
      if (errno == EINTR) continue;
      // Zero means no data right now, which is distinct from kEOF above.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Result<size_t>(size_t{0});
      return Result<size_t>(Error::FromCode(boost::system::error_code(errno, boost::system::system_category())));
    }
  }

  // Keeps a cursor over parts: at indexes the first unfinished part, skip counts its bytes already
  // sent. For parts of 5 and 10 bytes and a send of 7, the loop below moves past the first (n
  // becomes 2, at 1) and sets skip to 2 in the second.
  Task<Error> writeGather(std::span<const std::span<const uint8_t>> parts) override {
    auto st = st_;
    size_t at = 0, skip = 0;  // the first part not fully written, and how much of it was
    for (;;) {
      // Also steps over empty parts, so sendNow is never called with nothing to send.
      while (at < parts.size() && parts[at].size() == skip) {
        ++at;
        skip = 0;
      }
      if (at == parts.size()) co_return Error();
      if (st->closed) co_return errs::kClosed;
      if (Passed(deadline(false))) co_return errs::kTimeout;
      auto [ec, n] = sendNow(parts.subspan(at), skip);
      while (n > 0) {
        size_t left = parts[at].size() - skip;
        if (n < left) {
          skip += n;
          break;
        }
        n -= left;
        ++at;
        skip = 0;
      }
      // A partial send without error loops to send the rest right away.
      if (!ec) continue;
      if (ec != asio::error::would_block) co_return Error::FromCode(ec);
      // Only a full socket buffer waits; a close or passed deadline during the wait ends the write
      // with that error.
      if (Error e = co_await waitWritable(); e) co_return e;
    }
  }

  // Written straight away while the socket takes the bytes; only a full
  // socket buffer waits (for writability).
  Task<Error> write(std::span<const uint8_t> data) override {
    std::span<const uint8_t> one[1] = {data};
    co_return co_await writeGather(one);
  }

  Task<Error> closeWrite() override {
    if (st_->closed) co_return errs::kClosed;
    boost::system::error_code ec;
    st_->sock.shutdown(Socket::shutdown_send, ec);
    co_return Error::FromCode(ec);
  }

  void close() override {
    // exchange makes close idempotent and lets the loops see closed before the socket is closed.
    if (st_->closed.exchange(true)) return;
    {
      std::lock_guard lk(st_->mu);
      st_->readAlarm.cancel();
      st_->writeAlarm.cancel();
    }
    auto st = st_;
    // The socket is closed on its executor, which aborts pending operations; st is captured so the
    // socket outlives a destroyed Conn until then.
    asio::dispatch(st->sock.get_executor(), [st] {
      boost::system::error_code ec;
      st->sock.close(ec);
    });
  }

  void setReadDeadline(TimePoint t) override { arm(t, true); }
  void setWriteDeadline(TimePoint t) override { arm(t, false); }

  std::string localAddress() const override { return EndpointText(st_->sock, true); }
  std::string remoteAddress() const override { return EndpointText(st_->sock, false); }

 private:
  // Writes what the socket takes now, without waiting: one sendmsg of up to
  // 16 parts (the first from `skip` on). would_block when it takes nothing;
  // the count of bytes written otherwise.
  std::pair<boost::system::error_code, size_t> sendNow(std::span<const std::span<const uint8_t>> parts,
                                                       size_t skip) {
    // More than 16 remaining parts are sent in later rounds of writeGather.
    constexpr size_t kMaxParts = 16;
    std::array<iovec, kMaxParts> iov;
    size_t n = 0;
    for (size_t i = 0; i < parts.size() && n < kMaxParts; ++i) {
      size_t off = i == 0 ? skip : 0;
      // Parts with nothing left to send are left out of the iovec array.
      if (parts[i].size() <= off) continue;
      iov[n].iov_base = const_cast<uint8_t*>(parts[i].data() + off);
      iov[n].iov_len = parts[i].size() - off;
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
    for (;;) {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps
      // the call from blocking.
      ssize_t w = ::sendmsg(st_->sock.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w >= 0) return {{}, static_cast<size_t>(w)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
      return {boost::system::error_code(errno, boost::system::system_category()), 0};
    }
  }

  // Until the socket takes more bytes; ends like a write on close and on a
  // passed write deadline.
  Task<Error> waitWritable() {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return errs::kClosed;
      if (Passed(deadline(false))) co_return errs::kTimeout;
      auto [ec] = co_await st->sock.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return Error();
      // The loop top then decides: closed and write deadline return, a read-deadline cancel waits
      // again.
      if (ec == asio::error::operation_aborted) continue;  // closed, timed out, or the read side's deadline
      co_return Error::FromCode(ec);
    }
  }

  TimePoint deadline(bool rd) {
    std::lock_guard lk(st_->mu);
    return rd ? st_->readDeadline : st_->writeDeadline;
  }

  // Setting a deadline replaces the old alarm; with kNoDeadline, or once closed, no alarm is
  // armed.
  void arm(TimePoint t, bool rd) {
    std::lock_guard lk(st_->mu);
    (rd ? st_->readDeadline : st_->writeDeadline) = t;
    Alarm& a = rd ? st_->readAlarm : st_->writeAlarm;
    a.cancel();
    if (t == kNoDeadline || st_->closed) return;
    std::weak_ptr<State> weak = st_;
    // When the deadline passes, cancel the socket's pending operations on its
    // own executor; each operation then sees its deadline and gives up.
    a = Alarm(t, [weak] {
      auto st = weak.lock();
      if (!st) return;
      asio::post(st->sock.get_executor(), [st] {
        boost::system::error_code ec;
        st->sock.cancel(ec);
      });
    });
  }

  std::shared_ptr<State> st_;
};

using TcpConn = SocketConn<asio::ip::tcp::socket>;
using UnixConn = SocketConn<asio::local::stream_protocol::socket>;

}  // namespace

ConnPtr WrapSocket(asio::ip::tcp::socket s) { return std::make_unique<TcpConn>(std::move(s)); }
ConnPtr WrapSocket(asio::local::stream_protocol::socket s) { return std::make_unique<UnixConn>(std::move(s)); }

// Returns nullptr for any Conn that is not a wrapped TCP socket.
asio::ip::tcp::socket* TcpSocketOf(Conn& c) {
  auto* t = dynamic_cast<TcpConn*>(&c);
  return t ? &t->socket() : nullptr;
}

asio::local::stream_protocol::socket* UnixSocketOf(Conn& c) {
  auto* u = dynamic_cast<UnixConn*>(&c);
  return u ? &u->socket() : nullptr;
}

namespace {

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

// Opens a close-on-exec descriptor for `proto` and hands it to `s`.
template <class Socket, class Protocol>
boost::system::error_code AssignFresh(Socket& s, const Protocol& proto) {
  // SOCK_CLOEXEC is set in the same call that creates the descriptor, so no child process started
  // in between inherits it.
  int fd = ::socket(proto.family(), proto.type() | SOCK_CLOEXEC, proto.protocol());
  if (fd < 0) return LastError();
  boost::system::error_code ec;
  s.assign(proto, fd, ec);
  // When assign fails the socket did not take the descriptor, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

boost::system::error_code OpenCloexec(asio::ip::tcp::socket& s, const asio::ip::tcp& proto) {
  return AssignFresh(s, proto);
}
boost::system::error_code OpenCloexec(asio::ip::tcp::acceptor& a, const asio::ip::tcp& proto) {
  return AssignFresh(a, proto);
}
boost::system::error_code OpenCloexec(asio::ip::udp::socket& s, const asio::ip::udp& proto) {
  return AssignFresh(s, proto);
}

template <class Protocol>
Task<std::pair<boost::system::error_code, typename Protocol::socket>> AcceptCloexec(
    asio::basic_socket_acceptor<Protocol>& a, asio::any_io_executor ex) {
  using Socket = typename Protocol::socket;
  using Out = std::pair<boost::system::error_code, Socket>;
  boost::system::error_code ec;
  // The descriptor must be non-blocking so that accept4 returns EAGAIN instead of blocking the
  // loop thread.
  if (!a.non_blocking()) a.non_blocking(true, ec);  // accept4 below must not block
  if (ec) co_return Out(ec, Socket(ex));
  // The accepted socket gets the listening socket's protocol, such as IPv4 or IPv6.
  auto proto = a.local_endpoint(ec).protocol();
  if (ec) co_return Out(ec, Socket(ex));
  for (;;) {
    int fd = ::accept4(a.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s(ex);
      s.assign(proto, fd, ec);
      if (ec) ::close(fd);
      co_return Out(ec, std::move(s));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Out(LastError(), Socket(ex));
    // With no connection pending, waits until the acceptor is readable and then tries accept4
    // again.
    auto [wec] = co_await a.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return Out(wec, Socket(ex));
  }
}

// The template is defined only in this file, so the TCP and Unix forms are instantiated here for
// other files to link against.
template Task<std::pair<boost::system::error_code, asio::ip::tcp::socket>> AcceptCloexec<asio::ip::tcp>(
    asio::ip::tcp::acceptor&, asio::any_io_executor);
template Task<std::pair<boost::system::error_code, asio::local::stream_protocol::socket>>
AcceptCloexec<asio::local::stream_protocol>(asio::local::stream_protocol::acceptor&, asio::any_io_executor);

}  // namespace sb
