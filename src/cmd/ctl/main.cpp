// solbrent-ctl: sends one request line to the service's control socket and
// prints the reply line. Exit codes: 0 the request succeeded, 1 no reply
// (service not running, or not answering this user), 2 usage, 3 the reply
// says the request failed (the reply is still printed; the reason goes to
// standard error).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/ctl/request.h"

namespace {

constexpr const char* kDefaultSocket = "/run/solbrent/control.sock";

int Usage() {
  std::fprintf(stderr,
               "usage: solbrent-ctl [-s SOCKET] [-t SECONDS] REQUEST\n"
               "REQUEST is one of:\n%s"
               "SOCKET defaults to $SOLBRENT_CONTROL_SOCKET, else %s; SECONDS (default 120) bounds the wait.\n"
               "Exit codes: 0 done, 1 no reply, 2 usage, 3 the reply says the request failed.\n",
               sb::ctl::kShortcutHelp, kDefaultSocket);
  return 2;
}

constexpr const char* kNoReply =
    "the service closed the connection without a reply (it answers only root and the window application)";

int Fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "solbrent-ctl: %s\n", msg.c_str());
  return code;
}

constexpr int kExitFailed = 3;

std::string Errno(int e) { return std::strerror(e); }

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  if (const char* env = std::getenv("SOLBRENT_CONTROL_SOCKET"); env && *env) path = env;
  if (path.empty()) path = kDefaultSocket;
  int timeoutSec = 120;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-s" || a == "-t") && i + 1 < argc && words.empty()) {
      std::string v = argv[++i];
      if (a == "-s") {
        path = v;
      } else {
        char* end = nullptr;
        long t = std::strtol(v.c_str(), &end, 10);
        if (!end || *end || t <= 0 || t > 86400) return Usage();
        timeoutSec = static_cast<int>(t);
      }
      continue;
    }
    words.push_back(a);
  }
  auto line = sb::ctl::BuildRequest(words);
  if (!line) return Usage();
  *line += '\n';

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket: " + Errno(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED)
      return Fail("the service is not running (nothing listens at " + path + ": " + Errno(e) + ")");
    if (e == EACCES)
      return Fail("connect " + path + ": " + Errno(e) +
                  " (only root and members of the service's group, normally solbrent, may connect)");
    return Fail("connect " + path + ": " + Errno(e));
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  auto waitFor = [&](short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };

  size_t sent = 0;
  while (sent < line->size()) {
    if (!waitFor(POLLOUT)) return Fail("timed out sending the request");
    ssize_t n = ::send(fd, line->data() + sent, line->size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET) return Fail(kNoReply);
      return Fail("sending the request: " + Errno(errno));
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);  // one request per connection: say so at once

  std::string reply;
  for (;;) {
    if (!waitFor(POLLIN)) return Fail("timed out waiting for the reply");
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      return Fail("reading the reply: " + Errno(errno));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  size_t lf = reply.find('\n');
  if (lf == std::string::npos) return Fail(kNoReply);
  std::fwrite(reply.data(), 1, lf + 1, stdout);
  std::fflush(stdout);
  if (auto why = sb::ctl::ReplyFailure(std::string_view(reply.data(), lf)))
    return Fail("the request failed: " + *why, kExitFailed);
  return 0;
}
