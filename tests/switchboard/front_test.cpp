// The switchboard's front over real sockets: the listener with raw SOCKS5
// clients, and direct routing to local servers.
#include <gtest/gtest.h>

#include "front_support.h"

namespace sb::switchboard {
namespace {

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

// Clients that connect and then stay quiet hold no read buffer while the
// switchboard waits for their first bytes; once they speak, the bytes travel.
TEST_F(FrontTest, QuietClientsWaitingForTheirFirstBytesHoldNoBuffer) {
  Config cfg = DefaultConfig();
  cfg.FirstPayloadWait = 10s;  // longer than the test: every client is still waiting below
  auto sb = Serve(cfg);
  int port = PortOf(*sb);
  const size_t before = BigPool().inUse();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    auto cl = std::make_unique<RawClient>(port);
    ASSERT_TRUE(cl->ok());
    cl->send({5, 1, 0});
    ASSERT_EQ(cl->recv(2), (Bytes{5, 0}));
    cl->send(Connect("example.com", 80));
    ASSERT_EQ(cl->recv(10), Reply(0));
    clients.push_back(std::move(cl));
  }
  EXPECT_EQ(BigPool().inUse(), before);
  for (auto& cl : clients) {
    cl->send({'h', 'i'});
    EXPECT_EQ(cl->recv(2), (Bytes{'h', 'i'}));
  }
}

// Requests that break the form are refused with reply 1 before any routing
// rule sees them. "localhost\0.ru" is the dangerous one: the Russian rules
// read the whole text (a .ru name), the resolver stops at the NUL and finds
// this machine, so a name could leave directly under a false suffix.
TEST_F(FrontTest, MalformedRequestsAreRefusedBeforeRouting) {
  using namespace std::string_literals;
  Config cfg = DefaultConfig();
  cfg.RuDirect = true;
  auto sb = Serve(cfg);
  HalfCloseServer local;  // what a leaked direct dial would reach
  int p = local.port();
  struct Case {
    const char* name;
    Bytes request;
  } cases[] = {
      {"request version 4", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"reserved byte set", {5, 1, 7, 1, 1, 2, 3, 4, 0, 80}},
      {"empty name", Connect("", p)},
      {"NUL inside a .ru name", Connect("localhost\0.ru"s, p)},
      {"line feed inside a .ru name", Connect("localhost\n.ru", p)},
      {"DEL at the end", Connect("example.com\x7f", p)},
  };
  for (const auto& c : cases) {
    RawClient cl(PortOf(*sb));
    ASSERT_TRUE(cl.ok()) << c.name;
    cl.send({5, 1, 0});
    EXPECT_EQ(cl.recv(2), (Bytes{5, 0})) << c.name;
    cl.send(c.request);
    EXPECT_EQ(cl.recv(10), Reply(1)) << c.name;
    EXPECT_TRUE(cl.recv(1).empty()) << c.name;  // and closed
  }
  EXPECT_EQ(sb->counters().direct.load(), 0);
  EXPECT_EQ(sb->counters().flows.load(), 0);
  EXPECT_EQ(stats->dials.load(), 0);
  EXPECT_EQ(LogCount("ru direct"), 0);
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
