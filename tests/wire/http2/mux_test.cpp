// The per-path pool against nginx over TLS on loopback (and a scripted
// server for silence and refusals), with a hand-moved clock for age and
// idle decisions.
#include <gtest/gtest.h>

#include <random>

#include "../../tls/peers.h"
#include "core/runtime.h"
#include "h2_peers.h"
#include "wire/errors.h"
#include "wire/http2/mux.h"

namespace sb::wire::http2 {
namespace {

using namespace std::chrono_literals;
using testing::DialTCP;
using testing::Get;
using testing::RandomBytes;
using testing::ReadAll;
using testing::DialTLS;
using testing::H2Nginx;
using testing::Peer;
using testing::ScriptServer;

// Connection ends as the pool reports them.
struct Ends {
  std::mutex mu;
  std::vector<ConnEnd> got;
  Notifier n;
  void add(ConnEnd e) {
    {
      std::lock_guard lk(mu);
      got.push_back(e);
    }
    n.notifyAll();
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  // Waits (bounded) until `count` ends were reported.
  Task<bool> waitFor(size_t count) {
    auto ctx = Context::WithTimeout(Context::Background(), 20s);
    auto hook = ctx->onCancel([this] { n.notifyAll(); });
    for (;;) {
      uint64_t seen = n.epoch();
      if (size() >= count) co_return true;
      if (ctx->done()) co_return false;
      co_await n.wait(seen);
    }
  }
};

// Waits (bounded) for a condition that a background task makes true.
Task<bool> Eventually(std::function<bool()> cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) co_return true;
    co_await Sleep(Context::Background(), 10ms);
  }
  co_return cond();
}

class MuxNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tls::testing::HaveProgram("nginx")) srv_ = new H2Nginx();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "nginx not installed";
  }
  MuxConfig Config(std::shared_ptr<ManualClock> clock, std::shared_ptr<Ends> ends) {
    MuxConfig c;
    int port = srv_->port();
    c.dial = [port](const Ctx&) { return DialTLS(port); };
    c.clock = clock;
    c.onEnd = [ends](ConnEnd e, int64_t, std::chrono::system_clock::time_point) { ends->add(e); };
    return c;
  }
  static H2Nginx* srv_;
  Runtime rt_{2};
};
H2Nginx* MuxNginx::srv_ = nullptr;

// The spread draws the age limit within 420..780 s of a nominal 600 s.
TEST_F(MuxNginx, AgeLimitSpread) {
  srv_->writeFile("a.txt", "a");
  const struct {
    double u;
    int seconds;
  } cases[] = {{0.0, 420}, {0.5, 600}, {0.9999, 779}};
  for (auto tc : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto ends = std::make_shared<Ends>();
    MuxConfig cfg = Config(clock, ends);
    cfg.maxAge = 600s;
    cfg.spread = 0.3;
    cfg.random = [u = tc.u] { return u; };
    auto mux = Mux::New(cfg);
    RunSync(rt_.strand(), [&]() -> Task<void> {
      auto s = co_await mux->openStream(Context::Background(), Get("/a.txt"));
      EXPECT_TRUE(s.ok());
      if (s) {
        EXPECT_EQ((co_await ReadAll(**s)).value_or(""), "a");
      }
      mux->Close();
      co_await mux->Closed();
    }());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(mux->ageLimit()).count(), tc.seconds) << tc.u;
  }
}

// A spare is dialled on the first request after 0.8 of the age limit; after
// expiry the next request takes the spare without dialling, and the old
// connection is retired (pinged, shut down) while its stream runs to the end.
TEST_F(MuxNginx, SpareTakesOverAndOldStreamsFinish) {
  const std::string big = RandomBytes(3 << 20, 11);
  srv_->writeFile("big.bin", big);
  srv_->writeFile("a.txt", "a");
  auto clock = std::make_shared<ManualClock>();
  auto ends = std::make_shared<Ends>();
  MuxConfig cfg = Config(clock, ends);
  cfg.maxAge = 600s;
  cfg.spread = 0.3;
  cfg.ahead = 0.8;
  cfg.random = [] { return 0.0; };  // 420 s
  auto mux = Mux::New(cfg);
  RunSync(rt_.strand(), [&]() -> Task<void> {
    std::vector<std::shared_ptr<MuxStream>> old;
    for (int i = 0; i < 20; ++i) {
      auto s = co_await mux->openStream(Context::Background(), Get("/big.bin"));
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      old.push_back(*s);
    }
    EXPECT_EQ(mux->dials(), 1);
    clock->advance(335s);
    auto early = co_await mux->openStream(Context::Background(), Get("/a.txt"));
    EXPECT_TRUE(early.ok());
    EXPECT_FALSE(mux->hasSpare());
    EXPECT_EQ(mux->dials(), 1) << "not due yet";
    clock->advance(2s);  // 337 s >= 0.8 x 420
    auto due = co_await mux->openStream(Context::Background(), Get("/a.txt"));
    EXPECT_TRUE(due.ok());
    EXPECT_TRUE(co_await Eventually([&] { return mux->hasSpare(); }));
    EXPECT_EQ(mux->dials(), 2);
    clock->advance(100s);  // expired
    auto after = co_await mux->openStream(Context::Background(), Get("/a.txt"));
    EXPECT_TRUE(after.ok());
    if (after) {
      EXPECT_EQ((co_await ReadAll(**after)).value_or(""), "a");
    }
    EXPECT_EQ(mux->dials(), 2) << "the spare served without a dial";
    EXPECT_FALSE(mux->hasSpare());
    // The old connection's streams all finish, byte for byte.
    for (auto& s : old) {
      auto body = co_await ReadAll(*s);
      EXPECT_TRUE(body.ok() && *body == big) << (body.ok() ? "short" : body.error().message());
    }
    // Then it ends, closed by this side.
    EXPECT_TRUE(co_await ends->waitFor(1));
    mux->Close();
    EXPECT_TRUE(co_await ends->waitFor(2));
    co_await mux->Closed();
  }());
  std::lock_guard lk(ends->mu);
  EXPECT_EQ(ends->got, (std::vector<ConnEnd>{ConnClosed, ConnClosed}));
}

// A spare older than the nominal age is discarded rather than adopted.
TEST_F(MuxNginx, StaleSpareIsDiscarded) {
  srv_->writeFile("a.txt", "a");
  auto clock = std::make_shared<ManualClock>();
  auto ends = std::make_shared<Ends>();
  MuxConfig cfg = Config(clock, ends);
  cfg.maxAge = 100s;
  cfg.ahead = 0.5;
  auto mux = Mux::New(cfg);
  RunSync(rt_.strand(), [&]() -> Task<void> {
    EXPECT_TRUE((co_await mux->openStream(Context::Background(), Get("/a.txt"))).ok());
    clock->advance(60s);
    EXPECT_TRUE((co_await mux->openStream(Context::Background(), Get("/a.txt"))).ok());
    EXPECT_TRUE(co_await Eventually([&] { return mux->hasSpare(); }));
    clock->advance(100s);  // the spare is now 100 s old
    auto s = co_await mux->openStream(Context::Background(), Get("/a.txt"));
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(mux->dials(), 3);
    mux->Close();
    co_await mux->Closed();
  }());
}

// 100 concurrent request streams on one pooled connection, byte-exact.
TEST_F(MuxNginx, HundredConcurrentStreamsOneConnection) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 100; ++i) {
    bodies.push_back(RandomBytes(5000 + static_cast<size_t>(i) * 1777, 500 + i));
    srv_->writeFile("m" + std::to_string(i), bodies.back());
  }
  auto mux = Mux::New(Config(std::make_shared<ManualClock>(), std::make_shared<Ends>()));
  std::atomic<int> good{0}, done{0};
  Notifier n;
  RunSync(rt_.strand(), [&]() -> Task<void> {
    for (int i = 0; i < 100; ++i)
      Spawn(rt_.strand(),
            [](std::shared_ptr<Mux> mux, int i, const std::string* want, std::atomic<int>* good) -> Task<void> {
              auto s = co_await mux->openStream(Context::Background(), Get("/m" + std::to_string(i)));
              if (!s) co_return;
              auto body = co_await ReadAll(**s);
              if (body.ok() && *body == *want) good->fetch_add(1);
            }(mux, i, &bodies[static_cast<size_t>(i)], &good),
            [&] {
              done.fetch_add(1);
              n.notifyAll();
            });
    for (int i = 0; i < 1000 && done.load() < 100; ++i) {
      uint64_t seen = n.epoch();
      if (done.load() >= 100) break;
      co_await n.wait(seen);
    }
    mux->Close();
    co_await mux->Closed();
  }());
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(mux->dials(), 1);
}

// A dial failure changes nothing; refresh detaches only connections adopted
// before its time, and keeps (and pings) one while the gate holds the server.
TEST_F(MuxNginx, DialFailureAndRefresh) {
  srv_->writeFile("a.txt", "a");
  auto clock = std::make_shared<ManualClock>();
  auto ends = std::make_shared<Ends>();
  MuxConfig cfg = Config(clock, ends);
  auto failing = std::make_shared<std::atomic<bool>>(true);
  auto held = std::make_shared<std::atomic<bool>>(false);
  int port = srv_->port();
  cfg.dial = [failing, port](const Ctx&) -> Task<Result<ConnPtr>> {
    if (failing->load()) co_return Error::New("dial refused");
    co_return co_await DialTLS(port);
  };
  cfg.held = [held] { return held->load(); };
  auto mux = Mux::New(cfg);
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto bad = co_await mux->openStream(Context::Background(), Get("/a.txt"));
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.ok() ? "" : bad.error().message(), "dial refused");
    EXPECT_TRUE(mux->needsDial());
    failing->store(false);
    EXPECT_TRUE((co_await mux->openStream(Context::Background(), Get("/a.txt"))).ok());
    EXPECT_FALSE(mux->needsDial());
    TimePoint before = clock->now();
    clock->advance(1s);
    mux->refresh(before);  // adopted after: nothing changes
    EXPECT_TRUE(mux->usable());
    clock->advance(1s);
    held->store(true);
    mux->refresh(clock->now());  // gate holds: kept and pinged
    EXPECT_TRUE(mux->usable());
    held->store(false);
    mux->refresh(clock->now());  // detached and retired
    EXPECT_FALSE(mux->usable());
    EXPECT_TRUE(mux->needsDial());
    EXPECT_TRUE(co_await ends->waitFor(1));
    mux->Close();
    co_await mux->Closed();
  }());
}

// A status other than 200 fails the stream's read with the status text.
TEST_F(MuxNginx, NotFoundSurfacesOnRead) {
  auto mux = Mux::New(Config(std::make_shared<ManualClock>(), std::make_shared<Ends>()));
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto s = co_await mux->openStream(Context::Background(), Get("/missing"));
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    std::vector<uint8_t> buf(100);
    auto r = co_await (*s)->read(buf);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "h2mux: the server answered 404 Not Found");
      EXPECT_EQ(StatusCode(r.error()), 404);
    }
    Error up = co_await mux->Do(Context::Background(), Get("/missing"), "");
    EXPECT_EQ(up.message(), "h2mux: upload answered 404 Not Found");
    mux->Close();
    co_await mux->Closed();
  }());
}

// A server that stops answering is found by the idle ping on next use: the
// connection is given up and reported as lost to a ping.
TEST(MuxScripted, SilentServerFoundByIdlePing) {
  ScriptServer srv([](Peer& p) {
    if (!p.preface()) return;
    p.settings({});
    Frame f;
    for (int i = 0; i < 1000 && p.next(f, 10);) {  // never answers a PING
    }
  });
  Runtime rt(2);
  auto clock = std::make_shared<ManualClock>();
  auto ends = std::make_shared<Ends>();
  MuxConfig cfg;
  int port = srv.port();
  cfg.dial = [port](const Ctx&) { return DialTCP(port); };
  cfg.clock = clock;
  cfg.probeIdle = 10s;
  cfg.onEnd = [ends](ConnEnd e, int64_t, std::chrono::system_clock::time_point) { ends->add(e); };
  auto mux = Mux::New(cfg);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto c = co_await mux->client(Context::Background());
    EXPECT_TRUE(c.ok());
    clock->advance(9s);
    EXPECT_TRUE((co_await mux->client(Context::Background())).ok());
    clock->advance(10s);
    auto again = co_await mux->client(Context::Background());  // idle 10 s: checked
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(co_await ends->waitFor(1));
    EXPECT_TRUE(mux->needsDial());
    mux->Close();
    co_await mux->Closed();
  }());
  std::lock_guard lk(ends->mu);
  EXPECT_EQ(ends->got, std::vector<ConnEnd>{ConnPingLost});
}

// A connection given up by its own read-idle ping is reported as lost to a
// ping, not as closed by this side.
TEST(MuxScripted, ReadIdlePingLossReportedAsPingLost) {
  ScriptServer srv([](Peer& p) {
    if (!p.preface()) return;
    p.settings({});
    Frame f;
    for (int i = 0; i < 1000 && p.next(f, 10);) {  // never answers a PING
    }
  });
  Runtime rt(2);
  auto ends = std::make_shared<Ends>();
  MuxConfig cfg;
  int port = srv.port();
  cfg.dial = [port](const Ctx&) { return DialTCP(port); };
  cfg.conn.readIdle = 200ms;
  cfg.conn.pingTimeout = 300ms;
  cfg.onEnd = [ends](ConnEnd e, int64_t, std::chrono::system_clock::time_point) { ends->add(e); };
  auto mux = Mux::New(cfg);
  RunSync(rt.strand(), [&]() -> Task<void> {
    EXPECT_TRUE((co_await mux->client(Context::Background())).ok());
    EXPECT_TRUE(co_await ends->waitFor(1));
    EXPECT_TRUE(mux->needsDial());
    mux->Close();
    co_await mux->Closed();
  }());
  std::lock_guard lk(ends->mu);
  EXPECT_EQ(ends->got, std::vector<ConnEnd>{ConnPingLost});
}

// A GET refused before the server saw it is tried again; a POST is not.
TEST(MuxScripted, RefusedGetRetriedPostNot) {
  const std::vector<Header> ok{{":status", "200"}};
  ScriptServer srv([&](Peer& p) {
    if (!p.preface()) return;
    p.settings({});
    Frame f;
    int requests = 0;
    while (p.next(f, 10)) {
      if (f.type != 1) continue;
      ++requests;
      if (requests == 1) p.rst(f.stream, 7);  // the GET, refused
      if (requests == 2) {                     // the GET again
        p.headers(f.stream, ok, false);
        p.data(f.stream, "ok", true);
      }
      if (requests == 3) p.rst(f.stream, 7);  // the POST, refused
    }
  });
  Runtime rt(2);
  MuxConfig cfg;
  int port = srv.port();
  cfg.dial = [port](const Ctx&) { return DialTCP(port); };
  auto mux = Mux::New(cfg);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto s = co_await mux->openStream(Context::Background(), Get("/g"));
    EXPECT_TRUE(s.ok());
    if (s) {
      auto body = co_await ReadAll(**s);
      EXPECT_EQ(body.ok() ? *body : body.error().message(), "ok");
    }
    Request post = Get("/p");
    post.method = "POST";
    post.hasBody = true;
    auto ps = co_await mux->openStream(Context::Background(), post);
    EXPECT_TRUE(ps.ok());
    if (ps) {
      auto head = co_await (*ps)->response(Context::Background());
      EXPECT_FALSE(head.ok());
      EXPECT_TRUE(!head.ok() && head.error().is(kRefusedStream));
    }
    mux->Close();
    co_await mux->Closed();
  }());
}

}  // namespace
}  // namespace sb::wire::http2
