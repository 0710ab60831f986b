#include "cmd/service/linux/peer_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "core/format.h"
#include "core/socket_conn.h"
#include "cmd/service/platform.h"
#include "cmd/service/sys_error.h"

// Linux 6.5; the C library's headers may be older than the kernel.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace sb::host {
namespace os {
const Error kNotTheClient = Error::New("the request did not come from the client that connected");
}

namespace linuxos {
namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol;

// The process that connected, held so that its pid cannot silently come to
// name another process.
class Pinned {
 public:
  Pinned() = default;
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { reset(); }

  void reset() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
    gone_ = false;
    start_ = 0;
  }

  // Pins `pid`, the peer of socket `fd`. The kernel's pidfd names exactly
  // the process that connected; without it the start time at least tells
  // whether `pid` changed hands later.
  void pin(int fd, pid_t pid) {
    reset();
    pid_ = pid;
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) {
      pidfd_ = pidfd;
    } else if (errno != ENOPROTOOPT) {
      gone_ = true;  // the kernel knows the option: the process has ended
    }
    start_ = ProcessStartTime(pid);
  }

  pid_t pid() const { return pid_; }

  // Whether the pinned process still runs (and so still has its pid).
  bool alive() const {
    if (pid_ <= 0 || gone_) return false;
    if (pidfd_ >= 0) {
      // A pidfd reads as readable once its process has ended.
      pollfd p{pidfd_, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
    return start_ != 0 && ProcessStartTime(pid_) == start_;
  }

 private:
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool gone_ = false;
  uint64_t start_ = 0;
};

bool Passed(TimePoint t) { return t != kNoDeadline && Clock::now() >= t; }

// The peer's supplementary groups as the kernel recorded them at connect time.
Result<std::vector<gid_t>> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 3; ++tries) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return SysError("getsockopt SO_PEERGROUPS");
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return SysError("getsockopt SO_PEERGROUPS", ERANGE);
}

// recvmsg without waiting: the bytes into `buf`, and into `writer` the pid
// of the process that wrote them when the kernel said. Descriptors sent
// along are closed unseen. (Not in a coroutine: its frame does not keep the
// control buffer's alignment.)
ssize_t Receive(int fd, std::span<uint8_t> buf, std::optional<pid_t>* writer) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
  iovec iov{buf.data(), buf.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      *writer = cred.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int sent;
        std::memcpy(&sent, CMSG_DATA(c) + i * sizeof(int), sizeof sent);
        ::close(sent);
      }
    }
  }
  return n;
}

class PeerConn final : public Conn {
 public:
  PeerConn(unix_socket::socket s, gid_t group) : inner_(WrapSocket(std::move(s))), group_(group) {
    sock_ = UnixSocketOf(*inner_);
  }
  ~PeerConn() override { close(); }

  ClientId identify() {
    ClientId id;
    int fd = sock_->native_handle();
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      id.err = SysError("getsockopt SO_PEERCRED");
      return id;
    }
    id.pid = static_cast<uint32_t>(cred.pid);
    auto groups = PeerGroups(fd);
    if (!groups) {
      id.err = groups.error();
      return id;
    }
    id.member = cred.gid == group_ || std::find(groups->begin(), groups->end(), group_) != groups->end();
    {
      std::lock_guard lk(mu_);
      client_.pin(fd, cred.pid);
    }
    Result<std::string> image = ReadLink(Sprintf("/proc/%d/exe", cred.pid));
    if (!image) {
      id.err = image.error();
      return id;
    }
    // The image read belongs to the process that connected only if that
    // process still runs now: otherwise its pid may have been reused.
    if (!alive()) {
      id.err = Errorf("the client (pid %d) ended before it could be identified", cred.pid);
      return id;
    }
    id.image = std::move(*image);
    // The credentials were taken when the client connected: its effective uid
    // then. A client running as the service's own user has every right the
    // service has; under root that is the same test, and an unprivileged run
    // (scripts/run) answers the user who started it.
    id.elevated = cred.uid == 0 || cred.uid == ::geteuid();
    return id;
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return errs::kClosed;
      if (Passed(readDeadline())) co_return errs::kTimeout;
      std::optional<pid_t> writer;
      ssize_t n = Receive(sock_->native_handle(), buf, &writer);
      if (n > 0) {
        // With SO_PASSCRED one read never joins bytes of two writers.
        if (Error err = vouch(writer)) co_return err;
        co_return static_cast<size_t>(n);
      }
      if (n == 0) co_return errs::kEOF;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::FromCode(std::error_code(errno, std::generic_category()));
      // Ended early by close() and by the deadlines (they cancel the socket).
      auto [ec] = co_await sock_->async_wait(unix_socket::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::operation_aborted) co_return Error::FromCode(ec);
    }
  }

  Task<Error> write(std::span<const uint8_t> data) override { return inner_->write(data); }
  Task<Error> closeWrite() override { co_return co_await inner_->closeWrite(); }
  void close() override {
    closed_ = true;
    inner_->close();
  }
  void setReadDeadline(TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      readDeadline_ = t;
    }
    inner_->setReadDeadline(t);
  }
  void setWriteDeadline(TimePoint t) override { inner_->setWriteDeadline(t); }

 private:
  TimePoint readDeadline() {
    std::lock_guard lk(mu_);
    return readDeadline_;
  }
  bool alive() {
    std::lock_guard lk(mu_);
    return client_.alive();
  }

  // The bytes just read must come from the identified client, which must
  // still run (so that its pid still names it).
  Error vouch(std::optional<pid_t> writer) {
    pid_t client;
    bool alive;
    {
      std::lock_guard lk(mu_);
      client = client_.pid();
      alive = client_.alive();
    }
    if (client <= 0) return Error::Wrapped("the client was not identified", os::kNotTheClient);
    if (!writer) return Error::Wrapped("the request came without its writer's credentials", os::kNotTheClient);
    if (*writer != client) return Error::Wrapped(Sprintf("the request was written by pid %d", *writer), os::kNotTheClient);
    if (!alive) return Error::Wrapped("the client ended before its request was read", os::kNotTheClient);
    return Error();
  }

  ConnPtr inner_;
  unix_socket::socket* sock_ = nullptr;  // inside inner_
  const gid_t group_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards readDeadline_ and client_
  TimePoint readDeadline_ = kNoDeadline;
  Pinned client_;
};

}  // namespace

Result<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError("readlink " + path);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

ConnPtr NewPeerConn(unix_socket::socket s, gid_t group) { return std::make_unique<PeerConn>(std::move(s), group); }

uint64_t ProcessStartTime(pid_t pid) {
  int fd = ::open(Sprintf("/proc/%d/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string stat;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) stat.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "pid (name) state ppid ...": the name may hold anything, so count the
  // fields after its last parenthesis; the state is field 3, the start time 22.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

}  // namespace linuxos

namespace os {

ClientId Identify(Conn& c) {
  auto* pc = dynamic_cast<linuxos::PeerConn*>(&c);
  if (!pc) {
    ClientId id;
    // Sprintf's %T needs a formattable value; Conn is not one, so name the type here.
    id.err = Errorf("%s is not a pipe", fmtdetail::Demangle(typeid(c)));
    return id;
  }
  return pc->identify();
}

}  // namespace os
}  // namespace sb::host
