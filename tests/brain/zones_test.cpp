// Restricted networks and zones: entering and leaving the ":wl" context,
// allow-listed preferences, the open-internet proof, zone inference and
// verdicts, gating, the back seat and bond leadership.
#include <gtest/gtest.h>

#include <algorithm>

#include "brain/brain.h"
#include "fixtures.h"

namespace sb::brain {
namespace {

using testing::kT0;

PathInfo white(std::string id) {
  PathInfo p = testing::Path(std::move(id));
  p.White = true;
  return p;
}
PathInfo door(std::string id, std::string label) {
  PathInfo p = testing::Path(std::move(id));
  p.Door = std::move(label);
  return p;
}
PathInfo rail(std::string id, std::string r) { return testing::Path(std::move(id), "", "", std::move(r)); }

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A receipt that answered quickly (marks the open internet as reachable).
Receipt quick(std::string path, int64_t at) { return testing::Delivered(std::move(path), at, 50000, 120); }

TEST(BrainZones, DoorLabels) {
  struct Case {
    PathInfo p;
    bool zone, paid, relay, bond, special, open;
  };
  const std::vector<Case> cases = {
      {testing::Path("plain"), false, false, false, false, false, true},
      {white("w"), false, false, false, false, false, false},
      {door("y", "ycdn"), true, false, false, false, false, false},
      {door("y2", "mts@zone"), true, false, false, false, false, false},
      {door("c", "cdnv"), false, true, false, false, true, false},
      {door("c2", "x@paid"), false, true, false, false, true, false},
      {door("n", "zone"), false, false, false, false, false, true},  // the label must end in "@zone"
      {rail("r", "vkturn"), false, false, true, false, true, false},
      {rail("b", "tesbond"), false, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.ID);
    EXPECT_EQ(ZoneDoor(c.p), c.zone);
    EXPECT_EQ(PaidDoor(c.p), c.paid);
    EXPECT_EQ(RelayPath(c.p), c.relay);
    EXPECT_EQ(BondPath(c.p), c.bond);
    EXPECT_EQ(SpecialPath(c.p), c.special);
    EXPECT_EQ(OpenPath(c.p), c.open);
  }
  EXPECT_EQ(ToString(Verdict::Unknown), "unknown");
  EXPECT_EQ(ToString(Verdict::Zone), "zone");
  EXPECT_EQ(ToString(Verdict::Open), "open");
  EXPECT_EQ(ToString(static_cast<Verdict>(7)), "?");
}

// ---- restricted networks ----

class BrainRestricted : public ::testing::Test {
 protected:
  Brain b{"cell:mts", {testing::Path("a"), testing::Path("b"), testing::Path("c"), testing::Path("d"), white("w")}, 5};

  // The plain paths listed go silent: their dials fail.
  void silence(std::initializer_list<const char*> ids, int64_t at) {
    for (const char* id : ids) b.Observe(testing::DialFailed(id, at, End::Timeout, 8000));
  }
};

TEST_F(BrainRestricted, EnteringTwiceEntersOnce) {
  b.Pick(kT0, "x", DstClass::Web);
  silence({"a", "b"}, kT0 + 10000);
  b.EnterRestricted(kT0 + 11000);
  EXPECT_EQ(b.Ctx(), "cell:mts:wl");
  EXPECT_TRUE(b.Restricted());
  auto on = b.J().WithAct("restricted_on");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].Why, "allow-listed sites answer, 2 paths silent: cell:mts → cell:mts:wl");
  EXPECT_EQ(on[0].Path, "");  // no leader learned yet in the new context
  b.EnterRestricted(kT0 + 12000);
  EXPECT_EQ(b.J().WithAct("restricted_on").size(), 1u);
  EXPECT_EQ(b.Ctx(), "cell:mts:wl");
  // The allow-listed path starts with a lean and leads.
  b.Pick(kT0 + 12000, "x", DstClass::Web);
  EXPECT_EQ(b.Leader(), "w");
  EXPECT_DOUBLE_EQ(b.State("w")->priorDelivA, 3);
  EXPECT_DOUBLE_EQ(b.State("w")->priorDelivB, 1);
  EXPECT_DOUBLE_EQ(b.State("a")->priorDelivA, 0);
}

TEST_F(BrainRestricted, LeavingNeedsTwoOfSeveralSilentPaths) {
  silence({"a", "b", "c"}, kT0 + 10000);
  b.EnterRestricted(kT0 + 11000);
  b.Observe(testing::Delivered("a", kT0 + 20000));
  EXPECT_TRUE(b.Restricted());
  // An allow-listed path delivering never ends the restriction.
  for (int i = 0; i < 3; i++) b.Observe(testing::Delivered("w", kT0 + 21000 + i));
  EXPECT_TRUE(b.Restricted());
  b.Observe(testing::Delivered("b", kT0 + 30000));
  EXPECT_FALSE(b.Restricted());
  EXPECT_EQ(b.Ctx(), "cell:mts");
  auto off = b.J().WithAct("restricted_off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Why, "2 paths get through again: cell:mts:wl → cell:mts");
}

TEST_F(BrainRestricted, OneSilentPathIsEnoughWhenItWasTheOnlyOne) {
  silence({"a"}, kT0 + 10000);
  b.EnterRestricted(kT0 + 11000);
  ASSERT_TRUE(b.Restricted());
  // Any ready wire of a silent path counts, even without a first byte.
  b.Observe(testing::Silent("a", kT0 + 20000));
  EXPECT_FALSE(b.Restricted());
}

TEST_F(BrainRestricted, APlainPathThatAnswersCountsToo) {
  silence({"a", "b", "c"}, kT0 + 10000);
  b.EnterRestricted(kT0 + 11000);
  b.Observe(testing::Silent("d", kT0 + 20000));  // not silent before, no first byte: nothing
  EXPECT_TRUE(b.Restricted());
  b.Observe(testing::Delivered("d", kT0 + 21000));  // first byte on a plain path
  EXPECT_TRUE(b.Restricted());
  b.Observe(testing::Silent("a", kT0 + 22000));
  EXPECT_FALSE(b.Restricted());
}

TEST_F(BrainRestricted, EarlierLearningIsIntactOnReturn) {
  for (int i = 0; i < 6; i++) b.Observe(testing::Delivered("a", kT0 + 1000 + i));
  b.Pick(kT0 + 2000, "x", DstClass::Web);
  ASSERT_EQ(b.Leader(), "a");
  const PathState before = *b.State("a");
  silence({"a", "b"}, kT0 + 10000);
  b.EnterRestricted(kT0 + 11000);
  // Failures in the restricted context stay there.
  for (int i = 0; i < 4; i++) b.Observe(testing::DialFailed("c", kT0 + 12000 + i * 100));
  EXPECT_GT(b.State("c")->evFbB, 0);
  b.Observe(testing::Delivered("b", kT0 + 40000));
  b.Observe(testing::Delivered("a", kT0 + 41000));
  ASSERT_FALSE(b.Restricted());
  EXPECT_EQ(b.Leader(), "a");
  EXPECT_EQ(b.State("a")->Receipts, before.Receipts + 1);
  EXPECT_EQ(b.State("c")->Receipts, 0);
  EXPECT_EQ(b.State("b")->Receipts, 1);  // its failure before; its return counted in the restricted context
}

TEST_F(BrainRestricted, TripsCarryBackAndAPathThatGotThroughLeads) {
  b.Pick(kT0, "x", DstClass::Web);
  ASSERT_EQ(b.Leader(), "a");
  silence({"a", "b", "c"}, kT0 + 10000);
  b.EnterRestricted(kT0 + 11000);
  // In the restricted context a's dials keep failing: it trips there.
  b.Observe(testing::DialFailed("a", kT0 + 12000));
  b.Observe(testing::DialFailed("a", kT0 + 13000));
  ASSERT_TRUE(b.Tripped("a", kT0 + 13000));
  b.Observe(testing::Delivered("b", kT0 + 20000));
  b.Observe(testing::Delivered("c", kT0 + 21000));
  ASSERT_FALSE(b.Restricted());
  EXPECT_TRUE(b.Tripped("a", kT0 + 21000));  // carried over
  EXPECT_FALSE(b.Tripped("c", kT0 + 21000));
  // The restored leader a is out: the best of those that got through leads.
  EXPECT_EQ(b.Leader(), "b");
  auto init = b.J().WithAct("lead_init");
  ASSERT_FALSE(init.empty());
  EXPECT_EQ(init.back().Why, "restriction over: the old leader is tripped, b got through");
}

TEST(BrainRestrictedLead, SilencedAllowListedPathLeads) {
  // A plain path that the catalogue favours in the restricted context would
  // lead, but it went silent with everything else; the tripped allow-listed
  // path leads, since its trip came in the general silence.
  auto setup = [](Brain& b) {
    Priors pr;
    pr["cell:wl"]["a"] = {4, 0};
    b.SetPriors(pr);
    b.Observe(testing::DialFailed("a", kT0, End::Timeout, 8000));
    b.Observe(testing::DialFailed("b", kT0, End::Timeout, 8000));
    b.EnterRestricted(kT0 + 1000);
    b.Observe(testing::DialFailed("w", kT0 + 2000));
    b.Observe(testing::DialFailed("w", kT0 + 3000));
  };
  const std::vector<PathInfo> paths = {testing::Path("a"), testing::Path("b"), white("w")};
  {
    Brain b("cell:mts", paths, 1);
    setup(b);
    ASSERT_TRUE(b.Tripped("w", kT0 + 3000));
    b.Pick(kT0 + 4000, "x", DstClass::Web);
    EXPECT_EQ(b.Leader(), "w");
    EXPECT_EQ(b.J().WithAct("lead_init").back().Why,
              "restricted network: the allow-listed path leads, its trip came in a silence no plain path broke");
  }
  {
    // A plain path got a wire through after w's trip: the trip counts.
    Brain b("cell:mts", paths, 1);
    setup(b);
    Receipt r = testing::Silent("b", kT0 + 3500);
    r.DurMs = 100;
    b.Observe(r);
    ASSERT_TRUE(b.Restricted());
    b.Pick(kT0 + 4000, "x", DstClass::Web);
    EXPECT_EQ(b.Leader(), "a");
  }
}

TEST(BrainWhite, WhiteEscapeWhileTheLeaderIsQuiet) {
  Config cfg;
  cfg.ExploreShare = 0;
  Brain b("default", {testing::Path("a"), testing::Path("b"), white("w1"), white("w2")}, 1, cfg);
  // While the leader has not answered, an allow-listed path races as extra.
  Choice c = b.Pick(kT0, "x", DstClass::Web);
  ASSERT_EQ(c.Path, "a");
  EXPECT_EQ(c.Escape, "b");
  EXPECT_EQ(c.Extra, "w1");
  b.NoteAnswered("a", kT0, kT0 + 300);
  c = b.Pick(kT0 + 400, "x", DstClass::Web);
  EXPECT_EQ(c.Extra, "");
  // Ten seconds without an answer bring it back.
  c = b.Pick(kT0 + 10400, "x", DstClass::Web);
  EXPECT_EQ(c.Extra, "w1");
}

TEST(BrainWhite, LateWhite) {
  Brain b("default", {testing::Path("a"), testing::Path("b"), white("w1"), white("w2")}, 1);
  EXPECT_EQ(b.LateWhite(kT0, {"a", "b"}), "w1");  // equal beliefs: the first
  for (int i = 0; i < 3; i++) b.Observe(testing::Delivered("w2", kT0 + i));
  EXPECT_EQ(b.LateWhite(kT0 + 10, {"a", "b"}), "w2");
  EXPECT_EQ(b.LateWhite(kT0 + 10, {"a", "w2"}), "");  // the list already holds one
  EXPECT_EQ(b.LateWhite(kT0 + 10, {"a", "nope"}), "w2");
  // A tripped allow-listed path is not available outside a restricted network.
  b.Observe(testing::ResetAfter("w2", kT0 + 20, 100));
  EXPECT_EQ(b.LateWhite(kT0 + 30, {"a"}), "w1");
  b.Sleep("w1", kT0 + 30);
  EXPECT_EQ(b.LateWhite(kT0 + 30, {"a"}), "");
}

// ---- zones ----

TEST(BrainZones, OpenProofNeedsTwoServers) {
  const std::vector<PathInfo> paths = {testing::Path("a", "", "1"), testing::Path("b", "", "2"),
                                       testing::Path("c", "", "2"), door("z", "ycdn")};
  {
    Brain b("cell:mts", paths, 1);
    EXPECT_TRUE(b.Zone(kT0));  // cellular without any evidence
    EXPECT_TRUE(b.VKOpen(kT0));
    b.Observe(quick("a", kT0));
    b.Observe(quick("b", kT0 + 1500));
    EXPECT_FALSE(b.Zone(kT0 + 2000));
    EXPECT_TRUE(b.VKOpen(kT0 + 2000));  // cellular
    EXPECT_FALSE(has(b.UDPOrder(kT0 + 2000), "z"));  // zone doors wait while the open internet works
    // Ten minutes later the proof is stale.
    EXPECT_TRUE(b.Zone(kT0 + 1500 + 600001));
  }
  {
    Brain b("cell:mts", paths, 1);
    b.Observe(quick("b", kT0));
    b.Observe(quick("c", kT0 + 1500));  // the same server address
    EXPECT_TRUE(b.Zone(kT0 + 2000));
    EXPECT_TRUE(has(b.UDPOrder(kT0 + 2000), "z"));
  }
  {
    // Paths without an address count by their id.
    std::vector<PathInfo> bare = {testing::Path("a"), testing::Path("b")};
    for (PathInfo& p : bare) p.IP.clear();
    Brain b("cell:mts", bare, 1);
    b.Observe(quick("a", kT0));
    EXPECT_TRUE(b.Zone(kT0 + 10));
    b.Observe(quick("b", kT0 + 20));
    EXPECT_FALSE(b.Zone(kT0 + 30));
  }
  {
    // Slow answers prove nothing.
    Brain b("cell:mts", paths, 1);
    b.Observe(testing::Delivered("a", kT0, 50000, 2500));
    b.Observe(testing::Delivered("b", kT0, 50000, 2500));
    EXPECT_TRUE(b.Zone(kT0 + 2000));
  }
}

TEST(BrainZones, InferredFromOpenPathsFailingAndRelapse) {
  const std::vector<PathInfo> paths = {testing::Path("a", "", "1"), testing::Path("b", "", "2"),
                                       testing::Path("c", "", "3"), rail("r", "vkturn"), door("z", "ycdn")};
  Brain b("wifi:home", paths, 1);
  // Off cellular, relays and zone doors wait for a zone.
  EXPECT_FALSE(b.Zone(kT0));
  EXPECT_FALSE(b.VKOpen(kT0));
  EXPECT_FALSE(has(b.UDPOrder(kT0), "r"));
  EXPECT_FALSE(has(b.UDPOrder(kT0), "z"));
  // One open path failing is not enough; two are.
  b.Observe(testing::DialFailed("a", kT0 + 1000));
  EXPECT_FALSE(b.Zone(kT0 + 1000));
  b.Observe(testing::DialFailed("b", kT0 + 2000));
  EXPECT_TRUE(b.Zone(kT0 + 2000));
  EXPECT_TRUE(b.VKOpen(kT0 + 2000));
  EXPECT_TRUE(has(b.UDPOrder(kT0 + 2000), "r"));
  EXPECT_TRUE(has(b.UDPOrder(kT0 + 2000), "z"));
  // Three minutes later the failures are old.
  EXPECT_FALSE(b.Zone(kT0 + 2000 + 180001));

  // The open internet proves itself, then open paths fail after the proof:
  // a relapse, which keeps the zone for 30 minutes whatever answers.
  const int64_t t = kT0 + 400000;
  b.Observe(quick("a", t));
  b.Observe(quick("c", t + 100));
  EXPECT_FALSE(b.Zone(t + 200));
  b.Observe(testing::DialFailed("a", t + 1000));
  b.Observe(testing::DialFailed("c", t + 1100));
  EXPECT_TRUE(b.Zone(t + 1200));
  EXPECT_EQ(b.RelapseAt(), t + 1200);
  auto back = b.J().WithAct("zone_back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Why, "open paths failed after the open internet's proof");
  b.Observe(quick("a", t + 60000));
  b.Observe(quick("b", t + 60100));
  EXPECT_TRUE(b.Zone(t + 60200));
  // After 30 minutes answers after the relapse prove the open internet again.
  const int64_t u = t + 1200 + 1800000;
  b.Observe(quick("a", u));
  b.Observe(quick("b", u + 100));
  EXPECT_FALSE(b.Zone(u + 200));
}

TEST(BrainZones, KindlessNetworkGatesSpecialPaths) {
  const std::vector<PathInfo> paths = {testing::Path("a"), door("p", "cdnv"), rail("bd", "tesbond"),
                                       rail("r", "vkturn"), door("z", "x@zone")};
  Brain b("if3/10.0.0.1", paths, 1);
  EXPECT_EQ(b.UDPOrder(kT0), std::vector<std::string>{"a"});
  // Without a zone the held-back paths come in only when every path not
  // held back is asleep.
  b.Sleep("a", kT0);
  EXPECT_EQ(b.Pick(kT0, "x", DstClass::Web).Path, "p");
  EXPECT_EQ(b.UDPOrder(kT0), (std::vector<std::string>{"p", "bd", "r", "z"}));
}

TEST(BrainZones, CellularGatesOnlyZoneDoors) {
  const std::vector<PathInfo> paths = {testing::Path("a", "", "1"), testing::Path("b", "", "2"), door("p", "cdnv"),
                                       rail("r", "vkturn"), door("z", "ycdn")};
  Brain b("cell:beeline", paths, 1);
  EXPECT_EQ(b.UDPOrder(kT0).size(), 5u);
  b.Observe(quick("a", kT0));
  b.Observe(quick("b", kT0));
  auto order = b.UDPOrder(kT0 + 10);
  EXPECT_EQ(order.size(), 4u);
  EXPECT_FALSE(has(order, "z"));
}

TEST(BrainZones, VerdictNeedsTwoProbesInARow) {
  Config cfg;
  cfg.ExploreShare = 0;
  Priors pr;
  pr["cell"]["p"] = {4, 0};
  Brain b("cell:mts", {testing::Path("a"), door("p", "cdnv")}, 1, cfg);
  b.SetPriors(pr);
  b.Seed(kT0);
  b.Pick(kT0, "x", DstClass::Web);
  ASSERT_EQ(b.Leader(), "p");

  struct Step {
    bool white;
    int foreign;
    Verdict after;
    const char* act;  // journal entry written by this step, or ""
  };
  const std::vector<Step> steps = {
      {false, 0, Verdict::Unknown, ""},  // allow-listed sites silent: the network is down, not zoned
      {true, 0, Verdict::Unknown, ""},
      {true, 0, Verdict::Zone, "zone_zone"},
      {true, 0, Verdict::Zone, ""},
      {true, 2, Verdict::Zone, ""},  // one "open" after "zone" changes nothing
      {true, 1, Verdict::Zone, ""},  // unclear: the run starts over
      {true, 3, Verdict::Zone, ""},
      {true, 2, Verdict::Open, "zone_open"},
  };
  int64_t t = kT0;
  size_t entries = b.J().size();
  for (size_t i = 0; i < steps.size(); i++) {
    t += 10000;
    b.NoteZoneProbe(steps[i].white, steps[i].foreign, t);
    EXPECT_EQ(b.FreshVerdict(t), steps[i].after) << "step " << i;
    const std::string act = steps[i].act;
    if (!act.empty()) {
      ASSERT_GT(b.J().size(), entries) << "step " << i;
      EXPECT_EQ(b.J().Entries()[entries].Act, act) << "step " << i;
    }
    if (act.empty()) {
      EXPECT_EQ(b.J().size(), entries) << "step " << i;
    }
    entries = b.J().size();
  }
  auto open = b.J().WithAct("zone_open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Why, "asked directly: allow-listed sites answer, 2 foreign; was zone");
  EXPECT_EQ(b.J().WithAct("zone_zone")[0].Why, "asked directly: allow-listed sites answer, 0 foreign; was unknown");
  // The paid door steps back for the open path.
  EXPECT_EQ(b.Leader(), "a");
  auto step = b.J().WithAct("lead_open");
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0].Why, "the open internet proved itself: the paid door steps back");
  // Without confirmation the verdict goes stale after 15 minutes.
  EXPECT_EQ(b.FreshVerdict(t + 900000), Verdict::Open);
  EXPECT_EQ(b.FreshVerdict(t + 900001), Verdict::Unknown);
}

TEST(BrainZones, ProbesOnlyOnPlainCellularNetworks) {
  Brain wifi("wifi:home", testing::Paths({"a", "b"}), 1);
  wifi.NoteZoneProbe(true, 0, kT0);
  wifi.NoteZoneProbe(true, 0, kT0 + 1);
  EXPECT_EQ(wifi.FreshVerdict(kT0 + 2), Verdict::Unknown);
  EXPECT_FALSE(wifi.ZoneProbeDue(kT0 + 1000000, 0));
  Brain wl("cell:mts:wl", testing::Paths({"a", "b"}), 1);
  EXPECT_FALSE(wl.ZoneProbeDue(kT0 + 1000000, 0));
}

TEST(BrainZones, ZoneProbeIntervals) {
  const std::vector<PathInfo> paths = {testing::Path("a", "", "1"), testing::Path("b", "", "2")};
  auto interval = [](Brain& b, int64_t now) {
    int64_t lo = 0;
    for (int64_t gap : {10000, 60000, 120000, 300000}) {
      if (b.ZoneProbeDue(now, now - gap)) return gap;
      lo = gap;
    }
    return lo + 1;  // not due within any of them
  };
  {
    Brain b("cell:mts", paths, 1);
    EXPECT_EQ(interval(b, kT0), 10000);
    EXPECT_FALSE(b.ZoneProbeDue(kT0, kT0 - 9999));
    b.NoteZoneProbe(true, 1, kT0);
    EXPECT_EQ(interval(b, kT0), 10000);
    b.NoteZoneProbe(true, 1, kT0);
    EXPECT_EQ(interval(b, kT0), 60000);  // two unclear in a row
    b.NoteZoneProbe(true, 0, kT0);
    b.NoteZoneProbe(true, 0, kT0);
    EXPECT_EQ(interval(b, kT0), 120000);  // confirmed zone
    b.Observe(quick("a", kT0));
    b.Observe(quick("b", kT0));
    EXPECT_EQ(interval(b, kT0 + 10), 60000);  // zone, yet the open internet answers
  }
  {
    Brain b("cell:mts", paths, 1);
    b.NoteZoneProbe(true, 2, kT0);
    EXPECT_EQ(interval(b, kT0), 10000);  // one result is not a verdict
    b.NoteZoneProbe(true, 2, kT0);
    EXPECT_EQ(interval(b, kT0), 300000);  // confirmed open
    b.Observe(testing::DialFailed("a", kT0 + 10));
    b.Observe(testing::DialFailed("b", kT0 + 20));
    EXPECT_EQ(interval(b, kT0 + 30), 60000);  // open, yet open paths fail
  }
}

TEST(BrainZones, BondLeadsInZoneAndHolds) {
  Config cfg;
  cfg.ExploreShare = 0;
  const std::vector<PathInfo> paths = {testing::Path("a"), rail("bd", "tesbond")};
  auto run = [&](bool bondAnswers) {
    Brain b("cell:mts", paths, 1, cfg);
    b.Pick(kT0, "x", DstClass::Web);
    EXPECT_EQ(b.Leader(), "bd");
    EXPECT_EQ(b.J().WithAct("lead_init")[0].Why, "zone on cellular: the bond carries CDNvideo and VK together");
    for (int i = 0; i < 6; i++) b.Observe(testing::Delivered("a", kT0 + 1000 + i));
    if (bondAnswers) b.NoteAnswered("bd", kT0 + 190000, kT0 + 199000);
    b.Pick(kT0 + 200000, "x", DstClass::Web);
    return b.Leader();
  };
  EXPECT_EQ(run(true), "bd");  // the bond holds: no switch by belief
  EXPECT_EQ(run(false), "a");  // unanswered since asked: the better path takes over
  // Off cellular the bond is held back altogether.
  Brain w("wifi:home", paths, 1, cfg);
  w.Pick(kT0, "x", DstClass::Web);
  EXPECT_EQ(w.Leader(), "a");
}

TEST(BrainZones, SwitchForgetsTheVerdict) {
  Brain b("cell:mts", testing::Paths({"a", "b"}), 1);
  b.NoteZoneProbe(true, 0, kT0);
  b.NoteZoneProbe(true, 0, kT0 + 1);
  ASSERT_EQ(b.FreshVerdict(kT0 + 2), Verdict::Zone);
  b.SwitchNetwork("cell:tele2", kT0 + 10);
  EXPECT_EQ(b.FreshVerdict(kT0 + 20), Verdict::Unknown);
  // One probe on the new network is not a verdict.
  b.NoteZoneProbe(true, 0, kT0 + 30);
  EXPECT_EQ(b.FreshVerdict(kT0 + 40), Verdict::Unknown);
}

// A switch of networks starts over exactly what belongs to one network's
// watches and regime (leader and race doubt, the verdict and the probe runs
// behind it, the relapse), also when the brain returns to that network;
// the path states and the leader come back with their network, and
// demotions, shared by all networks, stay.
TEST(BrainZones, SwitchStartsOverTheWatchesAndTheRegime) {
  Config cfg;
  cfg.ExploreShare = 0;
  const std::vector<PathInfo> paths = {testing::Path("a", "", "1"), testing::Path("b", "", "2"),
                                       testing::Path("c", "", "3")};
  Brain b("cell:mts", paths, 1, cfg);
  auto interval = [&](int64_t now) { return b.ZoneProbeDue(now, now - 10000) ? 10000 : 60000; };
  b.Pick(kT0, "x", DstClass::Web);
  ASSERT_EQ(b.Leader(), "a");

  // The open internet proves itself, then open paths fail: a relapse. The
  // leader's failure trips it, which puts leadership in doubt.
  int64_t t = kT0 + 1000;
  b.Observe(quick("a", t));
  b.Observe(quick("c", t + 100));
  b.Observe(testing::DialFailed("a", t + 1000));
  b.Observe(testing::DialFailed("c", t + 1100));
  b.Observe(testing::ResetAfter("a", t + 1150, 100));
  EXPECT_TRUE(b.Zone(t + 1200));
  ASSERT_EQ(b.RelapseAt(), t + 1200);
  ASSERT_EQ(b.DoubtAt(), t + 1150);
  ASSERT_TRUE(b.Demoted("a", t + 1200));

  // A new leader loses two races in a row.
  t += 10000;
  b.Pick(t, "x", DstClass::Web);
  const std::string leader = b.Leader();
  ASSERT_FALSE(leader.empty());
  ASSERT_NE(leader, "a");
  b.NoteRace(leader, true, t + 10, t + 20);
  b.NoteRace(leader, true, t + 30, t + 40);
  ASSERT_EQ(b.RaceDoubt(), t + 40);

  // A confirmed zone verdict, then two unclear probes.
  for (int foreign : {0, 0, 1, 1}) b.NoteZoneProbe(true, foreign, t + 100);
  ASSERT_EQ(b.FreshVerdict(t + 200), Verdict::Zone);
  ASSERT_EQ(interval(t + 200), 60000);
  const int64_t receiptsC = b.State("c")->Receipts;

  t += 1000;
  for (const char* net : {"cell:tele2", "cell:mts"}) {
    b.SwitchNetwork(net, t);
    EXPECT_EQ(b.DoubtAt(), 0) << net;
    EXPECT_EQ(b.RaceDoubt(), 0) << net;
    EXPECT_EQ(b.RelapseAt(), 0) << net;
    EXPECT_EQ(b.FreshVerdict(t), Verdict::Unknown) << net;
    EXPECT_EQ(interval(t), 10000) << net << ": the unclear run starts over";
    EXPECT_TRUE(b.Demoted("a", t)) << net;
    t += 1000;
  }
  // Back on the first network: its learning and its leader return.
  EXPECT_EQ(b.Leader(), leader);
  EXPECT_EQ(b.State("c")->Receipts, receiptsC);
  // The races it lost are not restored with it: doubt needs two new losses.
  b.NoteRace(leader, true, t + 10, t + 20);
  EXPECT_EQ(b.RaceDoubt(), 0);
  b.NoteRace(leader, true, t + 30, t + 40);
  EXPECT_EQ(b.RaceDoubt(), t + 40);
}

}  // namespace
}  // namespace sb::brain
