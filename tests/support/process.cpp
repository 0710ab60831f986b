#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace sb::testing {

Child::Child(std::vector<std::string> argv, std::string logPath) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    setpgid(0, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  return waitpid(pid_, &st, WNOHANG) == 0;
}

void Child::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::stop() {
  if (pid_ <= 0) return 0;
  int st = 0;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
  return st;
}

namespace {
bool Bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

// Ports come from below the kernel's ephemeral range (32768 and up by
// default): a port handed out by bind(0) can be handed out again to another
// test process before our server binds it, and a client connecting in a loop
// to an ephemeral port that nothing listens on can connect to itself and so
// take the port. Each process walks its own slice, picked by its pid.
int FreePort() {
  constexpr int kLow = 20000, kSlices = 600, kSlice = 20;
  static std::atomic<int> next{0};
  const int span = kSlices * kSlice;
  const int offset = static_cast<int>(getpid() % kSlices) * kSlice;
  for (int i = 0; i < span; ++i) {
    int port = kLow + (offset + next.fetch_add(1)) % span;
    if (Bindable(port)) return port;
  }
  return 0;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A connection to itself (same source and destination port) means
    // nothing listens; it would only hold the port away from the server.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    bool selfConnect = rc == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
                       ntohs(self.sin_port) == port;
    close(fd);
    if (rc == 0 && !selfConnect) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HaveProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace sb::testing
