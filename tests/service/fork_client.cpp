// A control client that hands its connection to another process, the way a
// local account would try to borrow the window program's identity:
//
//   fork_client SOCKET self            connects, sends {"op":"state"} itself
//   fork_client SOCKET child           connects, forks; the child sends
//   fork_client SOCKET exec PROGRAM..  connects, forks; the parent execs
//                                      PROGRAM, the child sends once it has
//   fork_client - wait                 waits for its children (what the
//                                      parent above execs, as the window)
//
// Whoever sends prints "reply: " and what came back (nothing when the
// service closed without a word), and exits 0. In exec mode the child then
// creates the file $SB_SENT_FILE, if set, once its request is sent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string Exe(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Sends the request and prints the reply. `mark`: then creates the file
// named by $SB_SENT_FILE, so that a test knows the request is on its way.
int Speak(int fd, bool mark) {
  const char req[] = "{\"op\":\"state\"}\n";
  ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  if (const char* f = std::getenv("SB_SENT_FILE"); mark && f) ::close(::open(f, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  std::printf("reply: %s", got.c_str());
  if (got.empty()) std::printf("\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string path = argv[1], mode = argv[2];
  if (mode == "wait") {
    while (::wait(nullptr) > 0) {
    }
    return 0;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return 2;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  if (mode == "self") return Speak(fd, false);

  const pid_t parent = ::getpid();
  const std::string before = Exe(parent);
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (mode == "exec") {
      // Waits (bounded) until the parent runs the other program.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Exe(parent) == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Speak(fd, mode == "exec");
  }
  if (mode == "exec" && argc > 3) {
    ::execv(argv[3], argv + 3);
    return 127;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
