/*
 * Sends one request line over a Unix stream socket and returns the first reply line, or a sentence
 * for a person saying why none came. It connects, writes the whole line, half-closes its sending
 * side, then reads until a line feed or the end of the stream. Both phases wait through one poll
 * helper bounded by the same deadline.
 */
#include "cmd/ctl/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sb::ctl {

namespace {

constexpr const char* kNoReply =
    "the service closed the connection without a reply (it answers only root and the window application)";

std::string Errno(int e) { return std::strerror(e); }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Reply Call(const std::string& path, const std::string& request, std::chrono::steady_clock::time_point deadline) {
  std::string line = request + "\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed, so refusing a path as long as sun_path keeps a terminating NUL after
  // the copied bytes.
  if (path.size() >= sizeof addr.sun_path) return {"socket path too long: " + path, {}};
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {"socket: " + Errno(errno), {}};
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED)
      return {"the service is not running (nothing listens at " + path + ": " + Errno(e) + ")", {}};
    if (e == EACCES)
      return {"connect " + path + ": " + Errno(e) +
                  " (only root and members of the service's group, normally solbrent, may connect)",
              {}};
    return {"connect " + path + ": " + Errno(e), {}};
  }

  auto waitFor = [&](short events) {
    for (;;) {
      // Recomputed on each pass, so a poll interrupted by a signal resumes with only the time
      // left, and a poll that timed out ends the loop on the next pass.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{s.fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };

  size_t sent = 0;
  while (sent < line.size()) {
    if (!waitFor(POLLOUT)) return {"timed out sending the request", {}};
    // MSG_NOSIGNAL makes a peer that already closed show up as an EPIPE error rather than a
    // SIGPIPE that would end the process.
    ssize_t n = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET) return {kNoReply, {}};
      return {"sending the request: " + Errno(errno), {}};
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(s.fd, SHUT_WR);  // one request per connection: say so at once

  std::string reply;
  for (;;) {
    if (!waitFor(POLLIN)) return {"timed out waiting for the reply", {}};
    char buf[65536];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      return {"reading the reply: " + Errno(errno), {}};
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  size_t lf = reply.find('\n');
  // A reset or end of stream before any line feed counts as no reply; bytes after the first line
  // feed are dropped.
  if (lf == std::string::npos) return {kNoReply, {}};
  reply.resize(lf);
  return {{}, std::move(reply)};
}

}  // namespace sb::ctl
