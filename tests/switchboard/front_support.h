// What the front's tests share: a raw blocking SOCKS5 client, a local
// server for direct connections, and a switchboard listening on loopback
// with one echo path.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "scripted_wire.h"
#include "switchboard/switchboard.h"

namespace sb::switchboard {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// A blocking loopback TCP client for raw SOCKS5 exchanges.
class RawClient {
 public:
  explicit RawClient(int port, bool connectNow = true) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connectNow) dial();
  }
  ~RawClient() { close(fd_); }
  // Connects a client made with connectNow = false (needs no new descriptor).
  void dial() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return ok_; }
  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // True when the other side closed (end of stream or reset); false when
  // it stayed silent for the receive time-out or sent something.
  bool closedByPeer() {
    uint8_t b;
    ssize_t r = ::recv(fd_, &b, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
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
  int port_;
  int fd_ = -1;
  bool ok_ = false;
};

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

inline Bytes Connect(const std::string& host, int port) {
  Bytes b;
  b.reserve(7 + host.size());
  for (uint8_t x : {5, 1, 0, 3}) b.push_back(x);
  b.push_back(static_cast<uint8_t>(host.size()));
  for (char c : host) b.push_back(static_cast<uint8_t>(c));
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return b;
}

inline Bytes Reply(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

class FrontTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  Ctx ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> log;
  std::mutex logMu;
  std::condition_variable logged;
  std::shared_ptr<testing::WireStats> stats = std::make_shared<testing::WireStats>();

  std::vector<std::shared_ptr<Switchboard>> served;

  // Connections still being handled (a flow winding down after its client
  // left) must end before the runtime goes: their timers would otherwise
  // wake coroutines on a loop that no longer exists.
  ~FrontTest() override {
    ctx->cancel();
    for (const auto& sb : served) {
      for (int i = 0; i < 10000 && sb->counters().active.load() > 0; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(sb->counters().active.load(), 0) << "connections still handled at the end of the test";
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
    if (cfg.FirstPayloadWait == DefaultConfig().FirstPayloadWait) cfg.FirstPayloadWait = 50ms;
    cfg.Log = LogFn([this](std::string_view m) {
      {
        std::lock_guard lk(logMu);
        log.emplace_back(m);
      }
      logged.notify_all();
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

  // Waits (at most `limit`) for a log line starting with `prefix`.
  bool WaitLog(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(logMu);
    return logged.wait_for(lk, limit, [&] {
      for (const auto& l : log) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
};

}  // namespace sb::switchboard
