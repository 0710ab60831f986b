// The listener under pressure: out of descriptors, over the connection cap,
// idle direct connections, and descriptors that must not reach programs the
// service starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>

#include "front_support.h"

namespace sb::switchboard {
namespace {

// Waits (bounded) until `pred` holds; the switchboard's counters change on
// its own threads right after the socket event a test can see.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// The descriptor of this process's TCP socket bound to `localPort`: the
// listening one when `peerPort` is 0, else the one connected to `peerPort`.
int FindSocket(int localPort, int peerPort) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || PortOf(local) != localPort) continue;
    int listening = 0;
    len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    if (peerPort == 0) {
      if (listening) found = fd;
    } else {
      len = sizeof peer;
      if (!listening && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && PortOf(peer) == peerPort) {
        found = fd;
      }
    }
    if (found >= 0) break;
  }
  closedir(d);
  return found;
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(FrontTest, ListenerAndAcceptedSocketsAreCloseOnExec) {
  auto sb = Serve(DefaultConfig());
  int port = PortOf(*sb);
  int listener = FindSocket(port, 0);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(CloseOnExec(listener));

  RawClient cl(port);
  cl.send({5, 1, 0});
  ASSERT_EQ(cl.recv(2), (Bytes{5, 0}));  // accepted and being handled
  int accepted = FindSocket(port, cl.localPort());
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(CloseOnExec(accepted));
}

// Takes every descriptor this process may still open, and gives them back.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    setrlimit(RLIMIT_NOFILE, &low);
    // Fill the holes below the limit too.
    for (int i = 0; i <= highest; ++i) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    exhausted_ = open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE;
  }
  ~DescriptorsExhausted() { Release(); }
  bool exhausted() const { return exhausted_; }
  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// Running out of descriptors must not cost the listener: closing it would
// drop the connections waiting in its queue and free the port for anyone.
TEST_F(FrontTest, OutOfDescriptorsOnAcceptKeepsTheListener) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers open a pipe for some of their own checks; with no
  // descriptor left they report errors that are not there.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  auto sb = Serve(DefaultConfig());
  int port = PortOf(*sb);
  int listener = FindSocket(port, 0);
  ASSERT_GE(listener, 0);
  RawClient waiting(port, /*connectNow=*/false);  // its descriptor, before they run out
  {
    DescriptorsExhausted none;
    ASSERT_TRUE(none.exhausted());
    waiting.dial();  // completes in the kernel; the accept fails with EMFILE
    bool sawFailure = WaitLog("accept on ") || LogCount("listener on ") > 0;
    none.Release();
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(sawFailure);
  }
  // The connection that waited through it is served by the same listener.
  waiting.send({5, 1, 0});
  EXPECT_EQ(waiting.recv(2), (Bytes{5, 0}));
  EXPECT_EQ(FindSocket(port, 0), listener);
  EXPECT_EQ(LogCount("listener on "), 0);
  RawClient next(port);
  next.send({5, 1, 0});
  EXPECT_EQ(next.recv(2), (Bytes{5, 0}));
}

// Over the cap a new connection is accepted and closed at once; once one
// ends, there is room again.
TEST_F(FrontTest, ConnectionCapClosesNewConnectionsUntilOneEnds) {
  Config cfg = DefaultConfig();
  cfg.MaxConns = 2;
  auto sb = Serve(cfg);
  int port = PortOf(*sb);
  RawClient a(port), b(port);
  for (RawClient* c : {&a, &b}) {
    c->send({5, 1, 0});
    ASSERT_EQ(c->recv(2), (Bytes{5, 0}));  // both are being handled
  }
  EXPECT_EQ(sb->counters().active.load(), 2);
  {
    RawClient over(port);
    ASSERT_TRUE(over.ok());
    EXPECT_TRUE(over.closedByPeer());
  }
  EXPECT_EQ(LogCount("2 connections open"), 1);

  a.send({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});  // refused as unroutable: its handling ends
  EXPECT_EQ(a.recv(10), Reply(2));
  ASSERT_TRUE(Eventually([&] { return sb->counters().active.load() == 1; }));
  RawClient room(port);
  room.send({5, 1, 0});
  EXPECT_EQ(room.recv(2), (Bytes{5, 0}));
}

// A direct connection on which nothing moves is cut after the idle time, as
// a flow over a path would be.
TEST_F(FrontTest, IdleDirectConnectionIsCut) {
  Config cfg = DefaultConfig();
  cfg.Direct = {"localhost"};
  cfg.IdleTimeout = 100ms;
  auto sb = Serve(cfg);
  HalfCloseServer srv;  // holds the connection open until the client finishes
  RawClient cl(PortOf(*sb));
  cl.send({5, 1, 0});
  EXPECT_EQ(cl.recv(2), (Bytes{5, 0}));
  cl.send(Connect("localhost", srv.port()));
  ASSERT_EQ(cl.recv(10), Reply(0));
  EXPECT_TRUE(cl.closedByPeer());
  EXPECT_EQ(sb->counters().direct.load(), 1);
}

}  // namespace
}  // namespace sb::switchboard
