// Ending a handshake's context from another thread while the handshake ends
// by itself: the cancel hook must not reach a connection that is gone.
// Meant to run under the ASan build as well.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"
#include "wire/tls/secure_dial.h"

namespace sb::wire::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

ConnPtr Dial(Runtime& rt, int port) {
  tcp::socket s(rt.strand());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  return WrapSocket(std::move(s));
}

// A one-shot flag to wait on, with a bound.
class Flag {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A loopback listener whose one peer reads the ClientHello, then runs
// `afterHello` and closes.
class SilentServer {
 public:
  explicit SilentServer(std::function<void()> afterHello) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, afterHello] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      if (recv(c, buf, sizeof buf, 0) > 0) afterHello();
      close(c);
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The context ends while the handshake runs, but its hooks are held up
// (an earlier hook is slow) until the handshake has failed by itself and
// its connection is destroyed; the handshake's own hook runs only then.
TEST(HandshakeCancel, LateHookFindsTheConnectionGone) {
  Runtime rt(1);
  Ctx ctx = Context::WithCancel(Context::Background());
  Flag hooksRunning, connectionGone;
  CancelHook slow = ctx->onCancel([&] {
    hooksRunning.Set();
    EXPECT_TRUE(connectionGone.Wait());
  });
  std::thread canceler;
  {
    SilentServer srv([&] {
      canceler = std::thread([ctx] { ctx->cancel(); });
      EXPECT_TRUE(hooksRunning.Wait());
    });
    Config cfg;
    cfg.serverName = "localhost";
    auto c = uClient(Dial(rt, srv.port()), cfg, "chrome");
    ASSERT_TRUE(c.ok());
    auto conn = std::move(*c);
    Error err;
    RunSync(rt.strand(), [&]() -> Task<void> { err = co_await conn->handshake(ctx); }());
    EXPECT_TRUE(err.is(errs::kCanceled)) << err.message();
    conn.reset();
  }
  connectionGone.Set();
  canceler.join();
}

// Deadlines of 1-2 ms against a real server: the deadline thread closes
// connections while handshakes end on their own.
TEST(HandshakeCancel, ShortDeadlinesStress) {
  Runtime rt(1);
  testing::OpenSSLServer srv({});
  Config cfg;
  cfg.serverName = "localhost";
  cfg.insecure = true;
  int done = 0, expired = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 400 && std::chrono::steady_clock::now() < until; i++) {
    Ctx ctx = Context::WithTimeout(Context::Background(), std::chrono::microseconds(1000 + 250 * (i % 5)));
    ConnPtr raw = Dial(rt, srv.port());
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto r = co_await handshakeTLSWith(ctx, std::move(raw), false, "chrome", cfg);
      if (r.ok()) {
        done++;
        (*r)->close();
      } else {
        EXPECT_TRUE(r.error().is(errs::kDeadlineExceeded)) << r.error().message();
        expired++;
      }
    }());
  }
  EXPECT_GT(done + expired, 0);
}

}  // namespace
}  // namespace sb::wire::tls
