// The switchboard's hooks into the rest of the process: handshake and
// connection-end reports, the user's DirectName callback, the receipt
// counters, the suspension watch and the change of network. Served over a
// real loopback listener to scripted wires.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "front_support.h"
#include "process.h"
#include "test_clock.h"
#include "wire/dial/dial_tcp.h"
#include "wire/tls/gate.h"
#include "wire/tls/secure_dial.h"

namespace sb::switchboard {
namespace {

using testing::Behaviour;
using testing::ScriptedWire;
using testing::TestClock;
using testing::WireScript;
using testing::WireStats;

// Ends the process when a section does not finish in time: a deadlock would
// otherwise hang the test binary instead of failing it.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    t_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
        std::fprintf(stderr, "FAILED: deadlock: %s\n", what_.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// Polls `cond` every millisecond for at most `limit`.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A scripted wire that also reports how its pooled connections end.
class WatchingWire final : public ScriptedWire {
 public:
  using ScriptedWire::ScriptedWire;
  wire::Abilities Can() const override {
    wire::Abilities a = ScriptedWire::Can();
    a.WatchConns = true;
    return a;
  }
  void WatchConns(wire::ConnWatch watch) override {
    std::lock_guard lk(mu_);
    watch_ = std::move(watch);
  }
  void end(wire::ConnEnd e, uint64_t bytes, TimePoint made) {
    wire::ConnWatch w;
    {
      std::lock_guard lk(mu_);
      w = watch_;
    }
    ASSERT_TRUE(w) << "the switchboard installed no connection watcher";
    w(e, bytes, made);
  }

 private:
  std::mutex mu_;
  wire::ConnWatch watch_;
};

class HooksTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  Ctx ctx = Context::WithCancel(Context::Background());
  std::vector<std::string> log;
  std::mutex logMu;
  std::map<std::string, std::shared_ptr<WireStats>> stats;
  std::vector<std::shared_ptr<Switchboard>> served;
  std::shared_ptr<WatchingWire> watching;

  ~HooksTest() override {
    ctx->cancel();
    for (const auto& sb : served) {
      WaitFor([&] { return sb->counters().active.load() == 0; });
      EXPECT_EQ(sb->counters().active.load(), 0) << "connections still handled at the end of the test";
    }
  }

  static Config Quick() {
    Config cfg = DefaultConfig();
    cfg.FirstPayloadWait = 50ms;
    cfg.StallMs = 300;
    cfg.FirstByteTimeout = 800ms;
    cfg.Brain.FirstByteDeadlineCapMs = 800;
    return cfg;
  }

  // A switchboard over one scripted path "p", listening on loopback. With
  // `watch`, the path's wire reports connection ends (see `watching`).
  std::shared_ptr<Switchboard> Serve(WireScript script, Config cfg, bool watch = false) {
    catalogue::Catalogue cat;
    catalogue::Entry e;
    e.ID = e.Spec.ID = "p";
    e.Spec.Kind = "vless";
    e.Spec.Host = "127.0.0.1";
    e.Spec.Port = 9;
    cat.Paths.push_back(e);
    stats["p"] = std::make_shared<WireStats>();
    cfg.Listen = "127.0.0.1:0";
    cfg.Log = LogFn([this](std::string_view m) {
      std::lock_guard lk(logMu);
      log.emplace_back(m);
    });
    auto sb = Switchboard::New(cat, cfg, [&](const wire::PathSpec& s) -> Result<std::shared_ptr<wire::Wire>> {
      if (watch) {
        watching = std::make_shared<WatchingWire>(s, script, stats[s.ID]);
        return std::shared_ptr<wire::Wire>(watching);
      }
      return std::shared_ptr<wire::Wire>(std::make_shared<ScriptedWire>(s, script, stats[s.ID]));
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

  // SOCKS5 without authentication and a CONNECT; the request reply.
  static Bytes Open(RawClient& c, const std::string& host, int port) {
    c.send({5, 1, 0});
    c.recv(2);
    c.send(Connect(host, port));
    return c.recv(10);
  }

  int LogCount(const std::string& prefix) {
    std::lock_guard lk(logMu);
    int n = 0;
    for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  template <class F>
  static int64_t Sum(Switchboard& sb, F field) {
    return sb.WithBrain([&](brain::Brain& b) {
      int64_t n = 0;
      if (const brain::PathState* st = b.State("p")) {
        for (int64_t x : field(*st).n) n += x;
      }
      return n;
    });
  }
};

// A loopback listener that takes each connection, reads what comes and
// closes it: a server that refuses every TLS handshake.
class RefusingServer {
 public:
  RefusingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    t_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[512];
        ::recv(c, buf, sizeof buf, 0);
        close(c);
      }
    });
  }
  ~RefusingServer() {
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

// openssl s_server on loopback with a throw-away self-signed certificate.
class TlsServer {
 public:
  TlsServer() {
    char tmpl[] = "/tmp/sb-hooks-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string key = dir_ + "/k.pem", cert = dir_ + "/c.pem";
    std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
                      " -days 1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    port_ = sb::testing::FreePort();
    srv_ = std::make_unique<sb::testing::Child>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key, "-www"});
    ready_ = sb::testing::WaitForPort(port_);
  }
  ~TlsServer() {
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<sb::testing::Child> srv_;
};

Task<Result<ConnPtr>> ReachTCP(const Ctx& ctx, const wire::PathSpec& p) {
  co_return co_await wire::dialTCP(ctx, p.Host, p.Port, wire::DefaultEnv());
}

// Real TLS handshakes made with the path's id end up in the brain's handshake
// histograms: one that a server completes, one that a server refuses.
TEST_F(HooksTest, HandshakeReportsReachTheBrain) {
  if (!sb::testing::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  auto sb = Serve({Behaviour::Echo}, Quick());
  TlsServer good;
  ASSERT_TRUE(good.ready());
  RefusingServer bad;
  struct Case {
    const char* name;
    int port;
    std::string sni;
    bool ok;
    brain::HsHist brain::PathState::*hist;
  } cases[] = {
      {"completed", good.port(), "localhost", true, &brain::PathState::HsOK},
      {"refused", bad.port(), "refusing.test", false, &brain::PathState::HsFail},
  };
  for (const auto& c : cases) {
    auto field = [&](const brain::PathState& st) -> const brain::HsHist& { return st.*c.hist; };
    int64_t before = Sum(*sb, field);
    wire::PathSpec p;
    p.ID = "p";
    p.Kind = "vless";
    p.Host = "127.0.0.1";
    p.Port = c.port;
    p.SNI = c.sni;
    p.Insecure = true;
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto conn = co_await wire::dialSecureVia(Context::WithTimeout(Context::Background(), 5s), wire::DefaultEnv(),
                                               false, false, p, ReachTCP);
      EXPECT_EQ(conn.ok(), c.ok) << c.name << ": " << (conn.ok() ? "" : conn.error().message());
      if (conn.ok()) (*conn)->close();
    }());
    EXPECT_TRUE(WaitFor([&] { return Sum(*sb, field) == before + 1; })) << c.name;
  }
  wire::DefaultEnv().gate->forget();
}

// A connection-end report is handed to the brain by a task of its own, so a
// wire may report while the switchboard's lock is held; and the suspension
// since the connection was made keeps a report from counting.
TEST_F(HooksTest, ConnectionEndsAreReportedApartAndCarryTheSuspension) {
  auto clock = std::make_shared<TestClock>();
  Config cfg = Quick();
  cfg.Clock = clock;
  auto sb = Serve({Behaviour::Echo}, cfg, true);
  auto closed = [](const brain::PathState& st) -> const brain::VolHist& { return st.ConnOurs; };
  {
    Watchdog wd(20s, "a connection end reported while the switchboard's lock is held");
    sb->WithBrain([&](brain::Brain&) {
      watching->end(wire::ConnClosed, 100, clock->steadyNow());
      return 0;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return Sum(*sb, closed) == 1; }));

  // Made before a suspension of 2.5 s (5000 bytes), and after it (100 bytes).
  TimePoint before = clock->steadyNow();
  clock->advance(2);    // the suspension is noticed strictly later
  clock->suspend(2500);
  TimePoint after = clock->steadyNow();
  watching->end(wire::ConnClosed, 5000, before);
  watching->end(wire::ConnClosed, 100, after);
  // Reports are handled in order: once the second counted, the first was seen.
  ASSERT_TRUE(WaitFor([&] { return Sum(*sb, closed) >= 2; }));
  sb->WithBrain([&](brain::Brain& b) {
    const auto& h = b.State("p")->ConnOurs;
    EXPECT_EQ(h.n[brain::VolHist::Bucket(100)], 2);
    EXPECT_EQ(h.n[brain::VolHist::Bucket(5000)], 0) << "a connection that spanned a suspension counted";
    return 0;
  });
}

// The user's DirectName runs without the switchboard's lock: a callback that
// reads the switchboard itself does not deadlock the connection.
TEST_F(HooksTest, DirectNameMayCallIntoTheSwitchboard) {
  std::atomic<Switchboard*> self{nullptr};
  std::atomic<int> asked{0};
  Config cfg = Quick();
  cfg.RuDirect = true;
  cfg.DirectName = [&](const std::string& name) {
    asked++;
    Switchboard* sb = self.load();
    return sb->CtxName() == "default" && sb->counters().flows.load() == 0 && name == "localhost";
  };
  auto sb = Serve({Behaviour::Echo}, cfg);
  self.store(sb.get());
  HalfCloseServer local;
  // Covers the connection's whole handling: a deadlocked one would also
  // hang the end of the test.
  Watchdog wd(20s, "DirectName calling into the switchboard");
  {
    RawClient cl(PortOf(*sb));
    EXPECT_EQ(Open(cl, "localhost", local.port()), Reply(0));
    cl.send({'a', 'b', 'c'});
    cl.shutWrite();
    EXPECT_EQ(cl.recv(100), (Bytes{'c', 'b', 'a'}));
  }
  EXPECT_TRUE(WaitFor([&] { return sb->counters().active.load() == 0; }, 60s));
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(sb->counters().direct.load(), 1);
  EXPECT_EQ(stats["p"]->dials.load(), 0);
}

// Only receipts the brain drops because no path connects stay out of
// `served` and `blocked`; a receipt it drops for its destination still counts.
TEST_F(HooksTest, ServedAndBlockedLeaveOutOnlyNoPathConnects) {
  struct Case {
    const char* name;
    Behaviour b;
    int64_t served, blocked;
  } cases[] = {
      {"answered", Behaviour::Echo, 1, 0},
      {"the server could not reach the target", Behaviour::TargetRefused, 0, 1},
      {"no path connects", Behaviour::DialFails, 0, 0},
  };
  for (const auto& c : cases) {
    auto sb = Serve({c.b}, Quick());
    {
      RawClient cl(PortOf(*sb));
      EXPECT_EQ(Open(cl, "example.com", 443), Reply(0)) << c.name;
      cl.send({'h', 'i'});
      cl.shutWrite();
      cl.recv(100);
    }
    ASSERT_TRUE(WaitFor([&] { return !sb->Receipts().empty() && sb->counters().active.load() == 0; })) << c.name;
    auto t = sb->ReceiptTally();
    EXPECT_EQ(t.served, c.served) << c.name;
    EXPECT_EQ(t.blocked, c.blocked) << c.name;
  }
}

// The suspension watch looks at the sleep since its last tick: one
// suspension of 2.5 s ends a flow whose request then stays unanswered, two
// of 1.2 s a tick apart do not.
TEST_F(HooksTest, SuspensionWatchMeasuresSleepSinceTheLastTick) {
  struct Case {
    const char* name;
    std::vector<int64_t> suspensions;
    bool cut;
  } cases[] = {
      {"one suspension of 2.5 s", {2500}, true},
      {"two suspensions of 1.2 s", {1200, 1200}, false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<TestClock>();
    Config cfg = Quick();
    cfg.Clock = clock;
    auto sb = Serve({Behaviour::QuietBetween}, cfg);
    RawClient cl(PortOf(*sb));
    ASSERT_EQ(Open(cl, "example.com", 443), Reply(0)) << c.name;
    cl.send({'h', 'e', 'l', 'l', 'o'});
    ASSERT_EQ(cl.recv(105).size(), 105u) << c.name;  // one whole record, then silence
    ASSERT_TRUE(clock->tick()) << c.name;             // the watch saw the answer
    for (int64_t s : c.suspensions) {
      // The watch's sleep ends with the suspension, and it ticks at once.
      uint64_t seq = clock->registered();
      clock->suspend(s);
      ASSERT_TRUE(clock->waitRegistered(seq + 1)) << c.name;
    }
    cl.send({'m', 'o', 'r', 'e'});  // asked, never answered
    ASSERT_TRUE(stats["p"]->waitFor([&] { return stats["p"]->ups.load() == 1; })) << c.name;
    // Ticks (of 1 s at most) until the first-byte deadline (800 ms) has
    // passed since then, or well past it when the flow should live on.
    int64_t asked = clock->nowMs();
    int64_t until = asked + (c.cut ? 800 : 2500);
    for (int i = 0; i < 5 && clock->nowMs() < until; ++i) ASSERT_TRUE(clock->tick()) << c.name;
    if (c.cut) {
      EXPECT_TRUE(cl.closedByPeer()) << c.name;
      ASSERT_TRUE(WaitFor([&] { return !sb->Receipts().empty(); })) << c.name;
      EXPECT_EQ(sb->Receipts()[0].End, brain::End::Timeout) << c.name;
    } else {
      EXPECT_TRUE(sb->Receipts().empty()) << c.name << ": the flow was ended";
    }
  }
}

// A change of network during a dial: the brain moves to the new network, the
// dial on the old one is canceled and made again, cached addresses and the
// gate's fingerprint locks are forgotten. The same network again changes
// nothing, restricted or not.
TEST_F(HooksTest, NetworkChangeDuringADial) {
  WireScript slow{Behaviour::Echo, 1500ms};
  auto sb = Serve(slow, Quick());
  auto& gate = *wire::DefaultEnv().gate;
  gate.done(Context::Background(), "srv.test", "firefox", false, Error::New("scripted: handshake failed"));
  ASSERT_TRUE(gate.held("srv.test", "chrome"));
  wire::DefaultEnv().addrs->put("srv.test", "192.0.2.7");

  RawClient cl(PortOf(*sb));
  ASSERT_EQ(Open(cl, "example.com", 443), Reply(0));
  cl.send({'p', 'a', 'y'});
  ASSERT_TRUE(stats["p"]->waitFor([&] { return stats["p"]->dials.load() == 1; }));
  sb->SetNetwork("wifi:home");
  EXPECT_EQ(sb->CtxName(), "wifi:home");
  EXPECT_EQ(LogCount("network default → wifi:home (leader "), 1);
  EXPECT_FALSE(gate.held("srv.test", "chrome"));
  EXPECT_EQ(wire::DefaultEnv().addrs->get("srv.test"), "");

  EXPECT_EQ(cl.recv(3), (Bytes{'p', 'a', 'y'}));  // carried by the dial made on the new network
  EXPECT_EQ(stats["p"]->dials.load(), 2);
  cl.shutWrite();
  EXPECT_TRUE(cl.closedByPeer());
  ASSERT_TRUE(WaitFor([&] { return !sb->Receipts().empty(); }));
  for (const auto& r : sb->Receipts()) EXPECT_GE(r.WireReadyMs, 0) << "the canceled dial left a receipt";

  struct Case {
    const char* name;
    bool restrict;
    std::string to;
    std::string ctxAfter;
  } same[] = {
      {"empty name", false, "", "wifi:home"},
      {"the same network", false, "wifi:home", "wifi:home"},
      {"the same network, restricted", true, "wifi:home", "wifi:home:wl"},
  };
  for (const auto& c : same) {
    if (c.restrict) sb->EnterRestricted();
    sb->SetNetwork(c.to);
    EXPECT_EQ(sb->CtxName(), c.ctxAfter) << c.name;
  }
  EXPECT_EQ(LogCount("network "), 1);
}

}  // namespace
}  // namespace sb::switchboard
