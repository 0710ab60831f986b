// The handshake governor: start slots per server name and per address.
#include <gtest/gtest.h>

#include "brain/brain.h"
#include "brain/governor.h"
#include "fixtures.h"

namespace sb::brain {
namespace {

using testing::kT0;

// One Acquire call and the slot it should get, both as offsets from kT0, so that each table row
// reads in small numbers.
struct Ask {
  const char* sni;
  const char* ip;
  int64_t at;     // ms after kT0
  int64_t start;  // expected slot, ms after kT0
};

// The returned slot is made relative to kT0 before it is compared, and each failure names its
// handshake counting from 1, so a broken row can be found.
void run(Governor& g, const std::vector<Ask>& asks) {
  for (size_t i = 0; i < asks.size(); i++) {
    const Ask& a = asks[i];
    EXPECT_EQ(g.Acquire(a.sni, a.ip, kT0 + a.at) - kT0, a.start) << "handshake " << i + 1;
  }
}

// From the rows, a name allows at most two starts within 400 ms and an address at most four within
// 1000 ms. In the third case, a, a, b and c take 0 ms on address 1. The name would let a's third
// start at 400 ms, but the address window still holds four starts, so it waits until 1000 ms. The
// name's window at 1000 ms then holds a single start, so a's fourth also gets 1000 ms.
TEST(BrainGovernor, SpacingTables) {
  struct Case {
    const char* name;
    std::vector<Ask> asks;
  };
  const std::vector<Case> cases = {
      {"four at once to one name: two now, two 400 ms later",
       {{"a", "1", 0, 0}, {"a", "1", 0, 0}, {"a", "1", 0, 400}, {"a", "1", 0, 400}}},
      {"five names on one address at once: the fifth waits 1000 ms",
       {{"a", "1", 0, 0}, {"b", "1", 0, 0}, {"c", "1", 0, 0}, {"d", "1", 0, 0}, {"e", "1", 0, 1000}}},
      {"both limits: the name's third waits for its window, then the address's",
       {{"a", "1", 0, 0},
        {"a", "1", 0, 0},
        {"b", "1", 0, 0},
        {"c", "1", 0, 0},
        {"a", "1", 0, 1000},
        {"a", "1", 0, 1000}}},
      {"spread out in time nothing waits",
       {{"a", "1", 0, 0}, {"a", "1", 200, 200}, {"a", "1", 400, 400}, {"a", "1", 600, 600}}},
      {"a slot inside a gap is found",
       {{"a", "1", 0, 0}, {"a", "1", 100, 100}, {"a", "1", 150, 400}, {"a", "1", 350, 500}}},
      {"old slots age out", {{"a", "1", 0, 0}, {"a", "1", 0, 0}, {"a", "1", 5000, 5000}, {"a", "1", 5000, 5000}}},
      {"different names and addresses never wait",
       {{"a", "1", 0, 0}, {"b", "2", 0, 0}, {"c", "3", 0, 0}, {"d", "4", 0, 0}, {"e", "5", 0, 0}}},
  };
  // Each case uses a fresh Governor, so no slot carries over from one table to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Governor g;
    run(g, c.asks);
  }
}

// Release drops one matching occurrence from both the name list and the address list. After that,
// the next Acquire at kT0+10 finds two starts at kT0 and lands on kT0+400 again.
TEST(BrainGovernor, ReleaseGivesTheSlotBack) {
  Governor g;
  EXPECT_EQ(g.Acquire("a", "1", kT0), kT0);
  EXPECT_EQ(g.Acquire("a", "1", kT0), kT0);
  const int64_t later = g.Acquire("a", "1", kT0);
  EXPECT_EQ(later, kT0 + 400);
  // The caller gave up waiting: the slot is free again, for the name and
  // for the address.
  g.Release("a", "1", later);
  EXPECT_EQ(g.PerSNI("a"), (std::vector<int64_t>{kT0, kT0}));
  EXPECT_EQ(g.PerIP("1"), (std::vector<int64_t>{kT0, kT0}));
  EXPECT_EQ(g.Acquire("a", "1", kT0 + 10), kT0 + 400);
  // Releasing removes one occurrence only; an unknown slot changes nothing.
  g.Release("a", "1", kT0);
  EXPECT_EQ(g.PerSNI("a"), (std::vector<int64_t>{kT0, kT0 + 400}));
  g.Release("a", "1", kT0 + 123);
  g.Release("zz", "9", kT0);
  EXPECT_EQ(g.PerSNI("a").size(), 2u);
  g.Release("a", "1", kT0);
  g.Release("a", "1", kT0 + 400);
  EXPECT_TRUE(g.PerSNI("a").empty());
  EXPECT_TRUE(g.PerIP("1").empty());
}

// Each row gives the booked starts, the new time t, the limit and the window. The window is
// checked on both sides of t, so later starts count too. A limit of 0 means every request fits.
TEST(BrainGovernor, Fits) {
  struct Case {
    std::vector<int64_t> list;
    int64_t t;
    int max;
    int64_t window;
    bool fits;
  };
  const std::vector<Case> cases = {
      {{}, 0, 2, 400, true},
      {{0}, 0, 2, 400, true},
      {{0, 0}, 0, 2, 400, false},
      {{0, 0}, 399, 2, 400, false},
      {{0, 0}, 400, 2, 400, true},
      {{0, 500}, 100, 2, 400, true},   // 0, 100, 500: no three within 400 ms
      {{0, 300}, 100, 2, 400, false},  // 0, 100, 300 are
      {{0, 900}, 450, 2, 400, true},
      {{100, 200}, 0, 2, 400, false},  // inserted before the others
      {{0, 0, 0}, 1000, 4, 1000, true},
      {{0, 0, 0, 0}, 999, 4, 1000, false},
      {{0, 0}, 0, 0, 400, true},  // no limit
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(Governor::fits(c.list, c.t, c.max, c.window), c.fits) << "case " << i;
  }
}

// The governor outlives SwitchNetwork: the two kT0 starts still count on cell:x, so the third
// start for a.example goes to kT0+400.
TEST(BrainGovernor, SharedByAllNetworks) {
  Brain b("wifi:home", testing::Paths({"a", "b"}), 1);
  EXPECT_EQ(b.Gov().Acquire("a.example", "addr-a", kT0), kT0);
  EXPECT_EQ(b.Gov().Acquire("a.example", "addr-a", kT0), kT0);
  b.SwitchNetwork("cell:x", kT0 + 1);
  EXPECT_EQ(b.Gov().Acquire("a.example", "addr-a", kT0 + 1), kT0 + 400);
}

}  // namespace
}  // namespace sb::brain
