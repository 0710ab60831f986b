#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "wire/dial/dial_tcp.h"
#include "wire/dial/listen_udp.h"
#include "wire/dial/record_conn.h"

namespace sb::wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A listener that accepts (and holds) every connection on one address.
class Listener {
 public:
  Listener(Runtime& rt, const std::string& ip) : acc_(rt.io(), tcp::endpoint(asio::ip::make_address(ip), 0)) {
    acc_.listen();
  }
  int port() const { return acc_.local_endpoint().port(); }

 private:
  tcp::acceptor acc_;
};

struct FakeWall {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + 1000h;
};

class DialTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  FakeWall wall;
  AddrCache cache{[this] { return wall.now; }};

  Result<ConnPtr> Dial(const std::string& host, int port) {
    Result<ConnPtr> out = Error::New("not run");
    RunSync(rt.strand(), [&]() -> Task<void> {
      out = co_await dialTCPWith(Context::Background(), host, port, cache, DialSettings{});
    }());
    return out;
  }
};

TEST_F(DialTest, IPLiteralsConnectWrappedAndAreNotCached) {
  Listener v4(rt, "127.0.0.1");
  auto c = Dial("127.0.0.1", v4.port());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE(dynamic_cast<RecordConn*>(c->get()), nullptr);
  EXPECT_EQ(cache.get("127.0.0.1"), "");

  Listener v6(rt, "::1");
  auto c6 = Dial("::1", v6.port());
  ASSERT_TRUE(c6.ok()) << c6.error().message();
  EXPECT_EQ(cache.get("::1"), "");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
}

TEST_F(DialTest, NameIsCachedAndCachedAddressIsUsedUntilExpiry) {
  Listener l(rt, "127.0.0.1");
  ASSERT_TRUE(Dial("localhost", l.port()).ok());
  EXPECT_EQ(cache.get("localhost"), "127.0.0.1");

  // Only 127.0.0.3 listens on this port: a dial that succeeds went to the
  // cached address, not to what "localhost" resolves to.
  Listener other(rt, "127.0.0.3");
  cache.clear();
  cache.put("localhost", "127.0.0.3");
  auto viaCache = Dial("localhost", other.port());
  ASSERT_TRUE(viaCache.ok()) << viaCache.error().message();
  EXPECT_EQ((*viaCache)->remoteAddress(), "127.0.0.3:" + std::to_string(other.port()));

  wall.now += 300s;  // expired: resolved again, and nothing answers there
  EXPECT_FALSE(Dial("localhost", other.port()).ok());
  EXPECT_EQ(cache.get("localhost"), "");
}

TEST_F(DialTest, RefusingCachedAddressFallsBackToNameAndIsReplaced) {
  Listener l(rt, "127.0.0.1");
  cache.put("localhost", "127.0.0.9");  // nothing listens there
  auto c = Dial("localhost", l.port());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(cache.get("localhost"), "127.0.0.1");
}

TEST(AddrCache, PutKeepsTimeDropNeedsSameAddressExpiryBoundary) {
  FakeWall wall;
  AddrCache cache([&] { return wall.now; });
  cache.put("n", "1.1.1.1");
  wall.now += 200s;
  cache.put("n", "1.1.1.1");  // same address: the time is not renewed
  wall.now += 99s;
  EXPECT_EQ(cache.get("n"), "1.1.1.1");
  wall.now += 1s;  // 300 s after the first put
  EXPECT_EQ(cache.get("n"), "");
  cache.put("n", "2.2.2.2");
  cache.drop("n", "1.1.1.1");  // a newer address survives
  EXPECT_EQ(cache.get("n"), "2.2.2.2");
  cache.drop("n", "2.2.2.2");
  EXPECT_EQ(cache.get("n"), "");
}

TEST_F(DialTest, RefusedAndCanceledDialsFail) {
  Listener l(rt, "127.0.0.1");
  int closedPort = l.port();
  {
    tcp::acceptor probe(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  auto refused = Dial("127.0.0.1", closedPort);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("dial tcp 127.0.0.1:"), std::string::npos);

  auto ctx = Context::WithCancel(Context::Background());
  ctx->cancel();
  Result<ConnPtr> out = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    out = co_await dialTCPWith(ctx, "127.0.0.1", l.port(), cache, DialSettings{});
  }());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is(out.error(), errs::kCanceled));
}

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(DialTest, DialedAndUdpSocketsAreCloseOnExec) {
  Listener l(rt, "127.0.0.1");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto c = Dial(host, l.port());
    ASSERT_TRUE(c.ok()) << host << ": " << c.error().message();
    auto* sock = TcpSocketOf(dynamic_cast<RecordConn&>(**c).inner());
    ASSERT_NE(sock, nullptr) << host;
    EXPECT_TRUE(CloseOnExec(sock->native_handle())) << host;
  }
  auto udp = ListenUDP(rt.executor(), Env{});
  ASSERT_TRUE(udp.ok());
  EXPECT_TRUE(CloseOnExec(udp->native_handle()));
  auto udp4 = ListenUDP4(rt.executor(), Env{});
  ASSERT_TRUE(udp4.ok());
  EXPECT_TRUE(CloseOnExec(udp4->native_handle()));
}

// The environment's socket hook is what a dial runs, before the connect: a
// hook that binds the TCP socket to 127.0.0.2 shows at the server as the
// peer's address. A hook's failure fails the dial; the UDP sockets run it too.
TEST_F(DialTest, TheEnvironmentsDialControlRunsBeforeConnect) {
  tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc.listen();
  std::mutex mu;
  std::vector<int> families;
  Env env;
  env.addrs = std::make_shared<AddrCache>();
  env.dialControl = [&](int fd, int family) -> Error {
    {
      std::lock_guard lk(mu);
      families.push_back(family);
    }
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    if (family != AF_INET || type != SOCK_STREAM) return Error{};  // UDP sockets bind after the hook
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Error::New("bind 127.0.0.2 failed");
    return Error{};
  };
  Env refusing = env;
  const Error refused = Error::New("no physical interface");
  refusing.dialControl = [&](int, int) { return refused; };

  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<ConnPtr> out = Error::New("not run");
    RunSync(rt.strand(), [&]() -> Task<void> {
      out = co_await dialTCP(Context::Background(), host, acc.local_endpoint().port(), env);
    }());
    ASSERT_TRUE(out.ok()) << host << ": " << out.error().message();
    tcp::socket peer = acc.accept();  // the connection is already queued
    EXPECT_EQ(peer.remote_endpoint().address().to_string(), "127.0.0.2") << host;
  }
  EXPECT_EQ(env.addrs->get("localhost"), "127.0.0.1");
  EXPECT_EQ(cache.get("localhost"), "") << "another cache saw the dial";

  Result<ConnPtr> out = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    out = co_await dialTCP(Context::Background(), "127.0.0.1", acc.local_endpoint().port(), refusing);
  }());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is(out.error(), refused)) << out.error().message();

  {
    std::lock_guard lk(mu);
    families.clear();
  }
  auto udp = ListenUDP(rt.executor(), env);
  ASSERT_TRUE(udp.ok()) << udp.error().message();
  auto udp4 = ListenUDP4(rt.executor(), env);
  ASSERT_TRUE(udp4.ok()) << udp4.error().message();
  std::lock_guard lk(mu);
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[1], AF_INET);
  EXPECT_FALSE(ListenUDP4(rt.executor(), refusing).ok());
}

// ---- several addresses per name ----

sockaddr_storage SockAddr(const std::string& ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

// A listening socket on ip:port that nobody accepts from; -1 when the port
// is taken on that address.
int RawListen(const std::string& ip, int port, int backlog) {
  socklen_t len;
  auto ss = SockAddr(ip, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOfFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

enum class Role { Answers, BlackHole };

// Listeners on one port across several loopback addresses. An answering one
// completes handshakes (the kernel queues them); a black hole is a listener
// whose accept queue is held full, so the kernel drops every further SYN and
// a connect to it hangs, as to an address whose route is broken.
class SamePort {
 public:
  explicit SamePort(const std::map<std::string, Role>& roles) {
    for (int tries = 0; tries < 20 && fds_.empty(); ++tries) {
      port_ = 0;
      for (const auto& [ip, role] : roles) {
        int fd = RawListen(ip, port_, role == Role::BlackHole ? 1 : 64);
        if (fd < 0) {
          Release();
          break;
        }
        fds_.push_back(fd);
        if (port_ == 0) port_ = PortOfFd(fd);
        if (role == Role::BlackHole) Fill(ip, fd);
      }
    }
  }
  ~SamePort() { Release(); }
  int port() const { return port_; }
  bool ok() const { return !fds_.empty(); }

 private:
  // Two unaccepted connections fill a queue of backlog 1; wait until the
  // kernel has queued both.
  void Fill(const std::string& ip, int listener) {
    for (int i = 0; i < 2; ++i) {
      socklen_t len;
      auto ss = SockAddr(ip, port_, len);
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << ip;
      fillers_.push_back(fd);
    }
    for (int i = 0; i < 2000; ++i) {
      tcp_info ti{};
      socklen_t tl = sizeof ti;
      getsockopt(listener, IPPROTO_TCP, TCP_INFO, &ti, &tl);
      if (ti.tcpi_unacked >= 2) return;  // a listener reports its accept queue here
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "accept queue of " << ip << " did not fill";
  }
  void Release() {
    for (int fd : fillers_) ::close(fd);
    for (int fd : fds_) ::close(fd);
    fillers_.clear();
    fds_.clear();
  }
  int port_ = 0;
  std::vector<int> fds_, fillers_;
};

LookupFn Addresses(std::vector<std::string> ips) {
  return [ips](const std::string&) -> Result<std::vector<std::string>> { return ips; };
}

// The addresses of a name are raced: one that hangs (broken IPv6, say) must
// not keep the dial from the next one until the budget is spent. The budget
// here is long enough to tell the two apart and short enough to fail fast
// if the race is missing.
TEST_F(DialTest, SeveralAddressesAreRacedSoABlackHoleCannotEatTheBudget) {
  struct Case {
    const char* name;
    std::map<std::string, Role> roles;  // who listens where, on one port
    std::vector<std::string> lookup;    // what the name resolves to, in order
    std::string want;                   // the address that answers ("" for a failure)
  } cases[] = {
      {"broken IPv6 before IPv4", {{"::1", Role::BlackHole}, {"127.0.0.2", Role::Answers}}, {"::1", "127.0.0.2"},
       "127.0.0.2"},
      {"families alternate past two dead IPv4",
       {{"127.0.0.2", Role::BlackHole}, {"127.0.0.3", Role::BlackHole}, {"::1", Role::Answers}},
       {"127.0.0.2", "127.0.0.3", "::1"}, "::1"},
      {"a hole then one refusing then the answer",
       {{"127.0.0.2", Role::BlackHole}, {"127.0.0.4", Role::Answers}}, {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
       "127.0.0.4"},
      {"the first answers", {{"127.0.0.2", Role::Answers}}, {"127.0.0.2", "::1"},
       "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SamePort ports(c.roles);
    ASSERT_TRUE(ports.ok()) << c.name;
    DialSettings st;
    st.connectTimeout = 4s;
    st.attemptDelay = 30ms;
    st.lookup = Addresses(c.lookup);
    cache.clear();
    Result<ConnPtr> out = Error::New("not run");
    RunSync(rt.strand(), [&]() -> Task<void> {
      out = co_await dialTCPWith(Context::Background(), "svc.test", ports.port(), cache, st);
    }());
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
    EXPECT_EQ((*out)->remoteAddress(), JoinHostPort(c.want, ports.port())) << c.name;
    EXPECT_EQ(cache.get("svc.test"), c.want) << c.name;
  }
}

TEST_F(DialTest, WhenEveryAddressHangsTheDialEndsWithItsBudget) {
  SamePort ports({{"127.0.0.2", Role::BlackHole}, {"::1", Role::BlackHole}});
  ASSERT_TRUE(ports.ok());
  DialSettings st;
  st.connectTimeout = 300ms;
  st.attemptDelay = 30ms;
  st.lookup = Addresses({"127.0.0.2", "::1"});
  Result<ConnPtr> out = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    out = co_await dialTCPWith(Context::Background(), "svc.test", ports.port(), cache, st);
  }());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is(out.error(), errs::kDeadlineExceeded)) << out.error().message();
  EXPECT_EQ(cache.get("svc.test"), "");
}

// A cached address that hangs uses up its own try; the dial by name after it
// still has the whole budget. Here the try is as long as the budget, so a
// shared budget would leave nothing for the name.
TEST_F(DialTest, DialByNameAfterAHangingCachedAddressGetsItsOwnBudget) {
  SamePort ports({{"127.0.0.2", Role::BlackHole}, {"127.0.0.3", Role::Answers}});
  ASSERT_TRUE(ports.ok());
  DialSettings st;
  st.connectTimeout = 500ms;
  st.cachedTryTimeout = 500ms;
  st.lookup = Addresses({"127.0.0.3"});
  cache.put("svc.test", "127.0.0.2");
  Result<ConnPtr> out = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    out = co_await dialTCPWith(Context::Background(), "svc.test", ports.port(), cache, st);
  }());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*out)->remoteAddress(), JoinHostPort("127.0.0.3", ports.port()));
  EXPECT_EQ(cache.get("svc.test"), "127.0.0.3");
}

}  // namespace
}  // namespace sb::wire
