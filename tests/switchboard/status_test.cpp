// The status document and the receipt views: read back with Boost.JSON,
// from switchboards fed with receipts and from real flows over a loopback
// listener; one golden text pins the order of every key.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "board_support.h"
#include "front_support.h"
#include "test_clock.h"

namespace sb::switchboard {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::Behaviour;
using testing::Board;
using testing::Feed;
using testing::PathEntry;
using testing::Paths;
using testing::WireScript;
namespace json = boost::json;

// After recording any parse failure, a non-object result becomes an empty object, so later key
// checks fail one by one instead of crashing.
json::object Parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << text;
  return v.is_object() ? v.get_object() : json::object{};
}

// The status goes through StatusJSON and is parsed back, so every check is made on the serialised
// text.
json::object StatusOf(Switchboard& sb) { return Parse(StatusJSON(sb.GetStatus())); }

double Num(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  EXPECT_TRUE(v && v->is_number()) << key;
  // -12345 is returned only after a failure has already been recorded, so it just has to be
  // unlikely to match any expected figure.
  return v && v->is_number() ? v->to_number<double>() : -12345;
}

std::string Text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  EXPECT_TRUE(v && v->is_string()) << key;
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// Unlike Num and Text, this helper records no failure of its own.
const json::object& Obj(const json::value& v) { return v.get_object(); }

// A path that never carried a flow shows the brain's starting beliefs and
// none of the optional keys; the switchboard's own fields are there.
TEST(StatusTest, FreshPathsShowTheStartingBeliefs) {
  auto exitLabelled = PathEntry("p1");
  exitLabelled.Labels.Exit = "fi";
  auto hosted = PathEntry("p2");
  // With the host cleared and a provider set, the path's "server" shows the provider instead of
  // host:port.
  hosted.Spec.Host.clear();
  hosted.Spec.Provider = "relay.example";
  // The o1 entry is listed under "skipped" and left out of "paths", which is why only two paths
  // are expected.
  auto cat = Paths({exitLabelled, PathEntry("o1", "olcrtc"), hosted}, "Northern paths");
  auto clock = std::make_shared<testing::TestClock>();
  Config cfg = DefaultConfig();
  cfg.Clock = clock;
  auto sb = Board(cat, cfg);
  ASSERT_TRUE(sb);
  // 5500 ms shows up as uptime_sec 5, so the fraction of a second is dropped.
  clock->advance(5500);

  json::object s = StatusOf(*sb);
  EXPECT_EQ(Text(s, "version"), "0.1.0-dev");
  EXPECT_EQ(Num(s, "uptime_sec"), 5);
  EXPECT_EQ(Text(s, "listen"), "127.0.0.1:1080");
  EXPECT_EQ(Text(s, "ctx"), "default");
  EXPECT_EQ(Text(s, "catalogue"), "Northern paths");
  EXPECT_EQ(Text(s, "leader"), "");
  for (const char* zero : {"flows", "active", "retries", "udp", "direct", "dropped", "served", "blocked", "slept"}) {
    EXPECT_EQ(Num(s, zero), 0) << zero;
  }
  for (const char* absent : {"paced", "paced_ms", "paced_max_ms", "shed", "white", "vk_open", "zone_verdict",
                             "cdn_open"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  const json::object& drops = Obj(s.at("drops"));
  // drops always carries the five reasons, even when all are zero.
  EXPECT_EQ(drops.size(), 5u);
  for (const char* reason : {"sleep", "blocked", "netchange", "netdown", "dst"}) EXPECT_EQ(Num(drops, reason), 0);
  EXPECT_EQ(s.at("skipped"), json::value(json::array{"o1: olcrtc paths are not run by this app"}));
  EXPECT_EQ(s.at("recent_receipts"), json::value(json::array{}));
  // The expected journal size is read from the brain itself, since the starting journal may not be
  // empty.
  EXPECT_EQ(Num(s, "journal_entries"), sb->WithBrain([](brain::Brain& b) { return double(b.J().size()); }));

  const json::array& paths = s.at("paths").get_array();
  ASSERT_EQ(paths.size(), 2u);
  struct Want {
    const char* id;
    const char* server;
    const char* exit;  // null: left out
  } want[] = {{"p1", "127.0.0.1:9", "fi"}, {"p2", "relay.example", nullptr}};
  // The paths come out in catalogue order, with the skipped entry removed.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].id);
    const json::object& p = Obj(paths[i]);
    EXPECT_EQ(Text(p, "id"), want[i].id);
    EXPECT_EQ(Text(p, "rail"), "tls");
    EXPECT_EQ(Text(p, "server"), want[i].server);
    if (want[i].exit) EXPECT_EQ(Text(p, "exit"), want[i].exit);
    else EXPECT_FALSE(p.contains("exit"));
    EXPECT_EQ(p.at("leader"), json::value(false));
    // With no receipts, both means sit at 0.5 and the p90 first-byte figure is 1200 ms.
    EXPECT_EQ(Num(p, "deliv_mean"), 0.5);
    EXPECT_EQ(Num(p, "fb_mean"), 0.5);
    EXPECT_EQ(Num(p, "p90_first_byte_ms"), 1200);
    for (const char* zero : {"receipts", "recent_15m", "served", "blocked", "up_bytes", "down_bytes"}) {
      EXPECT_EQ(Num(p, zero), 0) << zero;
    }
    EXPECT_EQ(p.at("cut16"), json::value(false));
    EXPECT_EQ(p.at("parked"), json::value(false));
    for (const char* absent : {"tripped", "tripped_left_ms", "asleep", "goodput_bps", "answer_ms", "answer_n", "vol",
                               "bond"}) {
      EXPECT_FALSE(p.contains(absent)) << absent;
    }
  }
}

// Uptime on the system's clock: a switchboard just made has been up for
// less than a minute (not since the clock's origin).
TEST(StatusTest, UptimeCountsFromCreation) {
  // Without a test clock the system clock is used, so uptime can only be bounded, not pinned.
  auto sb = Board(Paths({PathEntry("p")}), DefaultConfig());
  ASSERT_TRUE(sb);
  double up = Num(StatusOf(*sb), "uptime_sec");
  EXPECT_GE(up, 0);
  EXPECT_LT(up, 60);
}

// On a restricted network the status says "white" and the context carries
// the ":wl" ending.
TEST(StatusTest, RestrictedNetworkShowsWhite) {
  auto sb = Board(Paths({PathEntry("p")}), DefaultConfig());
  ASSERT_TRUE(sb);
  // Optional flags such as "white" are left out when not set, rather than written as false.
  EXPECT_FALSE(StatusOf(*sb).contains("white"));
  sb->SetNetwork("wifi:cafe");
  sb->EnterRestricted();
  json::object s = StatusOf(*sb);
  EXPECT_EQ(s.at("white"), json::value(true));
  EXPECT_EQ(Text(s, "ctx"), "wifi:cafe:wl");
}

// The status shows the last 50 receipts oldest first, the receipts view all
// kept ones; a path's figures and histograms follow what it carried.
TEST(StatusTest, RecentReceiptsAndPathFigures) {
  auto clock = std::make_shared<testing::TestClock>();
  Config cfg = DefaultConfig();
  cfg.Clock = clock;
  auto sb = Board(Paths({PathEntry("p")}), cfg);
  ASSERT_TRUE(sb);
  // Receipt i is fed at the start time plus 10*i ms, and the clock ends 600 ms later with 60
  // receipts.
  for (int i = 0; i < 60; ++i) {
    auto r = Answered("p", clock->nowMs(), 5000);
    r.Dst = "d" + std::to_string(i);
    Feed(*sb, r);
    clock->advance(10);
  }
  json::object s = StatusOf(*sb);
  const json::array& recent = s.at("recent_receipts").get_array();
  // The status window keeps the last 50 of 60, dropping d0 through d9, so d10 is first.
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(Text(Obj(recent.front()), "dst"), "d10");
  EXPECT_EQ(Text(Obj(recent.back()), "dst"), "d59");
  auto views = sb->ReceiptViews();
  // The receipt views keep all 60, oldest first.
  ASSERT_EQ(views.size(), 60u);
  EXPECT_EQ(views.front().Dst, "d0");
  EXPECT_EQ(views.back().Dst, "d59");
  EXPECT_EQ(Num(s, "served"), 60);

  const json::object& p = Obj(s.at("paths").get_array().at(0));
  EXPECT_EQ(Num(p, "receipts"), 60);
  EXPECT_EQ(Num(p, "recent_15m"), 60);
  EXPECT_EQ(Num(p, "served"), 60);
  EXPECT_EQ(Num(p, "p90_first_byte_ms"), 40);
  EXPECT_EQ(Num(p, "answer_ms"), 40);
  EXPECT_EQ(Num(p, "answer_n"), 20);
  // 5000 bytes fall in the second bucket: the array stops there.
  EXPECT_EQ(p.at("vol"), json::value(json::object{{"flow_ended", json::array{0, 60}}}));

  // The last receipt came 10 ms before the clock stood still: 899990 ms
  // later it alone is within the last 15 minutes.
  clock->advance(899990);
  // The last receipt was fed at +590 and the clock now stands at +900590, so d59 is exactly 900000
  // ms old and d58 900010 ms. The 15-minute window therefore includes its boundary.
  json::object after = StatusOf(*sb);
  const json::object& later = Obj(after.at("paths").get_array().at(0));
  EXPECT_EQ(Num(later, "recent_15m"), 1);
  EXPECT_EQ(Num(later, "receipts"), 60);
  EXPECT_EQ(Num(later, "answer_n"), 20);
  // And 30 minutes after it, no answer time is shown.
  clock->advance(900001);
  // d59 is now 1800001 ms old, 1 ms past 30 minutes, so the answer figures are dropped.
  json::object latest = StatusOf(*sb);
  const json::object& last = Obj(latest.at("paths").get_array().at(0));
  EXPECT_FALSE(last.contains("answer_ms"));
  EXPECT_FALSE(last.contains("answer_n"));
}

// Every key, in order: one status with every optional field present.
TEST(StatusTest, GoldenKeyOrder) {
  // The fields are given by position, in the same order as the receipt keys from at_ms to sig.
  ReceiptView r{1700000000000, "p1", "wire_reset", 20, 40, 35, 300, 14000, 900, 250, 1, "example.com", true, "reset"};
  PathStatus p;
  p.ID = "p1";
  p.Rail = "reality";
  p.Exit = "fi";
  p.Server = "192.0.2.1:443";
  p.Leader = true;
  p.DelivMean = 0.75;
  p.FbMean = 0.5;
  p.Receipts = 9;
  p.Recent15m = 4;
  p.P90FirstByteMs = 1200;
  p.Cut16 = true;
  p.Parked = true;
  p.Tripped = "reset";
  p.TrippedLeftMs = 1500;
  p.Served = 3;
  p.Blocked = 2;
  p.Asleep = true;
  p.UpBytes = 1000;
  p.DownBytes = 2000;
  p.GoodputBps = 131072;
  p.AnswerMs = 80;
  p.AnswerN = 3;
  // Leading zero buckets are kept in the output, as [0,0,2] shows.
  p.Vol.FlowReset = {0, 0, 2};
  p.Vol.FlowStall = {1};
  p.Vol.FlowEnded = {3};
  p.Vol.ConnOurs = {4};
  p.Vol.ConnFin = {5};
  p.Vol.ConnReset = {6};
  p.Vol.ConnDead = {7};
  p.Vol.HsOK = {8};
  p.Vol.HsFail = {9};
  p.Vol.HsTimeout = {0, 10};
  Status s;
  s.UptimeSec = 7;
  s.Listen = "127.0.0.1:1080";
  s.Ctx = "cell:a:wl";
  s.Catalogue = "c";
  s.Leader = "p1";
  s.Flows = 1;
  s.Active = 2;
  s.Retries = 3;
  s.Paced = 4;
  s.PacedMs = 5;
  s.PacedMax = 6;
  s.UDP = 7;
  s.Direct = 8;
  s.Shed = 9;
  s.Dropped = 10;
  s.Served = 11;
  s.Blocked = 12;
  s.Slept = 13;
  s.DropsBy = Drops{1, 2, 3, 4, 5};
  s.White = true;
  s.VKOpen = true;
  s.Verdict = "zone";
  s.CDNOpen = true;
  s.Paths = {p};
  // The quotes in this entry check that strings are escaped in the output.
  s.Skipped = {"o1: \"quoted\""};
  s.Journal = 3;
  s.Recent = {r};
  const std::string receipt =
      R"({"at_ms":1700000000000,"path":"p1","end":"wire_reset","wire_ms":20,"first_byte_ms":40,"answer_ms":35,)"
      R"("up":300,"down":14000,"dur_ms":900,"max_gap_ms":250,"stalls":1,"dst":"example.com","explore":true,)"
      R"("sig":"reset"})";
  // The receipt text is checked on its own and then reused as the recent_receipts element, so the
  // two serialisations must agree.
  EXPECT_EQ(ReceiptViewJSON(r), receipt);
  EXPECT_EQ(StatusJSON(s),
            R"({"version":"0.1.0-dev","uptime_sec":7,"listen":"127.0.0.1:1080","ctx":"cell:a:wl","catalogue":"c",)"
            R"("leader":"p1","flows":1,"active":2,"retries":3,"paced":4,"paced_ms":5,"paced_max_ms":6,"udp":7,)"
            R"("direct":8,"shed":9,"dropped":10,"served":11,"blocked":12,"slept":13,)"
            R"("drops":{"sleep":1,"blocked":2,"netchange":3,"netdown":4,"dst":5},"white":true,"vk_open":true,)"
            R"("zone_verdict":"zone","cdn_open":true,"paths":[{"id":"p1","rail":"reality","exit":"fi",)"
            R"("server":"192.0.2.1:443","leader":true,"deliv_mean":0.75,"fb_mean":0.5,"receipts":9,"recent_15m":4,)"
            R"("p90_first_byte_ms":1200,"cut16":true,"parked":true,"tripped":"reset","tripped_left_ms":1500,)"
            R"("served":3,"blocked":2,"asleep":true,"up_bytes":1000,"down_bytes":2000,"goodput_bps":131072,)"
            R"("answer_ms":80,"answer_n":3,"vol":{"flow_reset":[0,0,2],"flow_stall":[1],"flow_ended":[3],)"
            R"("conn_ours":[4],"conn_fin":[5],"conn_reset":[6],"conn_dead":[7],"hs_ok":[8],"hs_fail":[9],)"
            R"("hs_timeout":[0,10]}}],"skipped":["o1: \"quoted\""],"journal_entries":3,"recent_receipts":[)" +
                receipt + "]}");
}

// Receipts of real flows through the loopback listener: an answered flow
// shows no "sig", a dial that timed out shows "sig":"handshake".
class StatusFlowTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  Ctx ctx = Context::WithCancel(Context::Background());
  std::vector<std::shared_ptr<Switchboard>> served;

  // Cancelling ctx stops the listeners. Each board is then given about 10 s (10000 polls of 1 ms)
  // to finish its flows.
  ~StatusFlowTest() override {
    ctx->cancel();
    for (const auto& sb : served) {
      for (int i = 0; i < 10000 && sb->ActiveFlows() > 0; ++i) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(sb->ActiveFlows(), 0) << "connections still handled at the end of the test";
    }
  }

  std::shared_ptr<Switchboard> Serve(WireScript script) {
    Config cfg = DefaultConfig();
    // Port 0 lets the system pick a free port, which is read back later from ListenAddr.
    cfg.Listen = "127.0.0.1:0";
    cfg.FirstPayloadWait = 50ms;
    // A 300 ms dial timeout ends the 10 s scripted dial delay long before it would complete, which
    // is how the second case times out.
    cfg.DialTimeout = 300ms;
    auto sb = Board(Paths({PathEntry("p")}), cfg, script);
    EXPECT_TRUE(sb && sb->Start(rt.executor(), ctx).ok());
    if (sb) served.push_back(sb);
    return sb;
  }
};

TEST_F(StatusFlowTest, ReceiptsOfRealFlows) {
  struct Case {
    const char* name;
    WireScript script;
    bool answered;
    const char* sig;  // null: left out
  } cases[] = {
      {"answered", {Behaviour::Echo}, true, nullptr},
      {"dial timed out", {Behaviour::Echo, 10s}, false, "handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = Serve(c.script);
    ASSERT_TRUE(sb);
    {
      std::string addr = sb->ListenAddr();
      // The port is whatever follows the last colon of the listen address.
      RawClient cl(std::stoi(addr.substr(addr.rfind(':') + 1)));
      cl.send({5, 1, 0});
      cl.recv(2);
      cl.send(Connect("example.com", 443));
      // The timed-out case also expects the success reply, so this reply comes before the wire
      // dial completes.
      EXPECT_EQ(cl.recv(10), Reply(0));
      cl.send({'h', 'i'});
      // Shutting the write side ends the echo session, so reading up to 100 bytes returns only the
      // echoed "hi".
      cl.shutWrite();
      EXPECT_EQ(cl.recv(100), (c.answered ? Bytes{'h', 'i'} : Bytes{}));
    }
    // The loop polls until a receipt exists and no flow is still active, giving up after about 10
    // s.
    for (int i = 0; i < 10000 && (sb->Receipts().empty() || sb->ActiveFlows() > 0); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    auto views = sb->ReceiptViews();
    ASSERT_FALSE(views.empty());
    json::object s = StatusOf(*sb);
    const json::array& recent = s.at("recent_receipts").get_array();
    ASSERT_EQ(recent.size(), views.size());
    const json::object& r = Obj(recent.front());
    // The receipt view, serialised on its own, must equal the entry in the status.
    EXPECT_EQ(Parse(ReceiptViewJSON(views.front())), r);
    EXPECT_EQ(Text(r, "path"), "p");
    EXPECT_EQ(Text(r, "dst"), "example.com");
    const json::object& p = Obj(s.at("paths").get_array().at(0));
    if (c.answered) {
      EXPECT_FALSE(r.contains("sig"));
      EXPECT_GE(Num(r, "first_byte_ms"), 0);
      EXPECT_EQ(Num(r, "down"), 2);
      EXPECT_EQ(Num(p, "down_bytes"), 2);
      EXPECT_EQ(Num(s, "served"), 1);
    } else {
      EXPECT_EQ(Text(r, "sig"), c.sig);
      EXPECT_EQ(Text(r, "end"), "timeout");
      // -1 marks figures the flow never reached.
      EXPECT_EQ(Num(r, "wire_ms"), -1);
      EXPECT_EQ(Num(r, "first_byte_ms"), -1);
      EXPECT_FALSE(r.contains("answer_ms"));
    }
    EXPECT_EQ(Num(s, "flows"), 1);
  }
}

}  // namespace
}  // namespace sb::switchboard
