// The switchboard's front over real sockets: the listener with raw SOCKS5
// clients, and direct routing to local servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/runtime.h"
#include "scripted_wire.h"
#include "switchboard/switchboard.h"

namespace sb::switchboard {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A blocking loopback TCP client for raw SOCKS5 exchanges.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool ok() const { return ok_; }
  void send(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void shutWrite() { shutdown(fd_, SHUT_WR); }
  // Reads until `n` bytes or the end of the stream.
  Bytes recv(size_t n) {
    Bytes out;
    uint8_t buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

Bytes Connect(const std::string& host, int port) {
  Bytes b;
  b.reserve(7 + host.size());
  for (uint8_t x : {5, 1, 0, 3}) b.push_back(x);
  b.push_back(static_cast<uint8_t>(host.size()));
  for (char c : host) b.push_back(static_cast<uint8_t>(c));
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

Bytes Reply(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

class FrontTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  Ctx ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> log;
  std::mutex logMu;
  std::shared_ptr<testing::WireStats> stats = std::make_shared<testing::WireStats>();

  std::vector<std::shared_ptr<Switchboard>> served;

  // Canceling ends the connections still being handled, but they wind down
  // on the runtime: it must outlive them, or a flow's watch (woken by the
  // alarm thread) posts into a destroyed executor.
  ~FrontTest() override {
    ctx->cancel();
    for (auto& sb : served) {
      for (int i = 0; i < 10000 && sb->counters().active.load() > 0; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(sb->counters().active.load(), 0);
    }
  }

  std::shared_ptr<Switchboard> Serve(Config cfg) {
    catalogue::Catalogue cat;
    catalogue::Entry e;
    e.ID = e.Spec.ID = "echo";
    e.Spec.Kind = "vless";
    e.Spec.Host = "127.0.0.1";
    e.Spec.Port = 9;
    cat.Paths.push_back(e);
    cfg.Listen = "127.0.0.1:0";
    cfg.FirstPayloadWait = 50ms;
    cfg.Log = LogFn([this](std::string_view m) {
      std::lock_guard lk(logMu);
      log.emplace_back(m);
    });
    auto sb = Switchboard::New(cat, cfg, [this](const wire::PathSpec& s) -> Result<std::shared_ptr<wire::Wire>> {
      return std::shared_ptr<wire::Wire>(
          std::make_shared<testing::ScriptedWire>(s, testing::WireScript{testing::Behaviour::Echo}, stats));
    });
    EXPECT_TRUE(sb.ok());
    EXPECT_TRUE((*sb)->Start(rt.executor(), ctx).ok());
    served.push_back(*sb);
    return *sb;
  }

  static int PortOf(Switchboard& sb) {
    std::string a = sb.ListenAddr();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

  int LogCount(const std::string& prefix) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(FrontTest, RawClientEdgeCases) {
  Config cfg = DefaultConfig();
  cfg.User = "user";
  cfg.Pass = "secret";
  auto sb = Serve(cfg);
  int port = PortOf(*sb);
  Bytes auth = {5, 1, 2};
  Bytes creds = {1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'};
  struct Case {
    const char* name;
    Bytes afterAuth;  // sent after a good login
    Bytes want;
  } cases[] = {
      {"bind is not supported", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, Reply(7)},
      {"address type 5", {5, 1, 0, 5}, Reply(8)},
      {"private address refused", {5, 1, 0, 1, 10, 0, 0, 1, 0, 80}, Reply(2)},
      {"shared address space refused", {5, 1, 0, 1, 100, 64, 1, 1, 0, 80}, Reply(2)},
      {"benchmark range refused", {5, 1, 0, 1, 198, 18, 0, 5, 0, 80}, Reply(2)},
      {"mapped private refused", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1, 0, 80}, Reply(2)},
      {"a name is carried", Connect("example.com", 80), Reply(0)},
  };
  for (const auto& c : cases) {
    RawClient cl(port);
    ASSERT_TRUE(cl.ok());
    cl.send(auth);
    EXPECT_EQ(cl.recv(2), (Bytes{5, 2})) << c.name;
    cl.send(creds);
    EXPECT_EQ(cl.recv(2), (Bytes{1, 0})) << c.name;
    cl.send(c.afterAuth);
    EXPECT_EQ(cl.recv(10), c.want) << c.name;
  }
  {
    RawClient cl(port);
    cl.send({5, 1, 0});  // offers no username/password
    EXPECT_EQ(cl.recv(2), (Bytes{5, 0xFF}));
  }
  {
    RawClient cl(port);
    cl.send(auth);
    cl.recv(2);
    cl.send({1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 'T'});  // last byte differs
    EXPECT_EQ(cl.recv(2), (Bytes{1, 1}));
    EXPECT_TRUE(cl.recv(1).empty());  // and the connection is closed
  }
}

TEST_F(FrontTest, PressedShedsNewRequests) {
  Config cfg = DefaultConfig();
  cfg.Pressed = [] { return true; };
  auto sb = Serve(cfg);
  RawClient cl(PortOf(*sb));
  cl.send({5, 1, 0});
  EXPECT_EQ(cl.recv(2), (Bytes{5, 0}));
  cl.send(Connect("example.com", 443));
  EXPECT_EQ(cl.recv(10), Reply(1));
  EXPECT_EQ(sb->counters().shed.load(), 1);
  EXPECT_EQ(stats->dials.load(), 0);
}

// A local server that reads until the client half-closes, then answers with
// what it read, reversed, and closes.
class HalfCloseServer {
 public:
  HalfCloseServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    t_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[256];
      for (;;) {
        ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, r);
      }
      std::string back(got.rbegin(), got.rend());
      ::send(c, back.data(), back.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~HalfCloseServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    t_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread t_;
};

TEST_F(FrontTest, UserDirectNameIsDialedDirectlyWithHalfClose) {
  Config cfg = DefaultConfig();
  cfg.Direct = {"localhost"};
  auto sb = Serve(cfg);
  HalfCloseServer srv;
  RawClient cl(PortOf(*sb));
  cl.send({5, 1, 0});
  EXPECT_EQ(cl.recv(2), (Bytes{5, 0}));
  cl.send(Connect("localhost", srv.port()));
  EXPECT_EQ(cl.recv(10), Reply(0));
  cl.send({'a', 'b', 'c'});
  cl.shutWrite();
  Bytes back = cl.recv(100);
  EXPECT_EQ(back, (Bytes{'c', 'b', 'a'}));
  EXPECT_EQ(stats->dials.load(), 0);  // no path was used
  EXPECT_EQ(sb->counters().direct.load(), 1);
}

TEST_F(FrontTest, FailedRussianDirectDialGoesOverThePathAndSkipsDirectUntilRetry) {
  Config cfg = DefaultConfig();
  cfg.RuDirect = true;
  cfg.DirectName = [](const std::string& name) { return name == "localhost"; };
  cfg.RuRetryAfter = 600000ms;
  auto sb = Serve(cfg);
  int closed;
  {
    HalfCloseServer probe;
    closed = probe.port();
  }
  for (int i = 0; i < 2; ++i) {
    RawClient cl(PortOf(*sb));
    cl.send({5, 1, 0});
    cl.recv(2);
    cl.send(Connect("localhost", closed));  // nothing listens there
    EXPECT_EQ(cl.recv(10), Reply(0)) << i;    // carried over the path instead
    cl.send({'h', 'i'});
    EXPECT_EQ(cl.recv(2), (Bytes{'h', 'i'})) << i;  // the echo path answered
  }
  EXPECT_EQ(LogCount("ru direct localhost:"), 1);  // the second one skipped the direct try
  EXPECT_EQ(stats->dials.load(), 2);
}

}  // namespace
}  // namespace sb::switchboard
