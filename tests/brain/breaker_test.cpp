// The breaker's rules, and the diagnosis that keeps failures which say
// nothing about a path from counting against it.
#include <gtest/gtest.h>

#include "brain/brain.h"
#include "fixtures.h"

namespace sb::brain {
namespace {

using testing::kT0;

// Each stanza below works on its own path index out of the three.
TEST(BrainBreaker, ResetTripsAtOnceSoftSignalsNeedTwo) {
  Breaker b(BreakerConfig{}, 3);
  auto [t1, s1] = b.NoteSig(0, BlockSig::Reset, kT0);
  EXPECT_TRUE(t1);
  EXPECT_EQ(s1, BlockSig::Reset);
  // The Reset cool-down is 90000 ms and its end is exclusive: the path is still tripped at
  // kT0+89999 and free at kT0+90000.
  EXPECT_TRUE(b.Tripped(0, kT0 + 89999));
  EXPECT_FALSE(b.Tripped(0, kT0 + 90000));

  // One Throttle does not trip. A second one 59000 ms later, inside the window, does, and
  // TrippedLeft at that moment is the full 30000 ms Throttle cool-down.
  EXPECT_FALSE(b.NoteSig(1, BlockSig::Throttle, kT0).first);
  EXPECT_TRUE(b.NoteSig(1, BlockSig::Throttle, kT0 + 59000).first);
  EXPECT_EQ(b.TrippedLeft(1, kT0 + 59000), 30000);

  // Soft signals further apart than the window never add up; a clean
  // receipt clears them.
  EXPECT_FALSE(b.NoteSig(2, BlockSig::Blackhole, kT0).first);
  // 60001 ms after the first Blackhole is outside the window, so this signal starts afresh instead
  // of tripping.
  EXPECT_FALSE(b.NoteSig(2, BlockSig::Blackhole, kT0 + 60001).first);
  // None is the clean receipt: the Blackhole at +60003 stays alone although one came at +60001,
  // and only the one at +60004 trips, with the 60000 ms Blackhole cool-down.
  EXPECT_FALSE(b.NoteSig(2, BlockSig::None, kT0 + 60002).first);
  EXPECT_FALSE(b.NoteSig(2, BlockSig::Blackhole, kT0 + 60003).first);
  EXPECT_TRUE(b.NoteSig(2, BlockSig::Blackhole, kT0 + 60004).first);
  EXPECT_EQ(b.TrippedLeft(2, kT0 + 60004), 60000);
  // Signals while tripped change nothing.
  EXPECT_FALSE(b.NoteSig(2, BlockSig::Reset, kT0 + 60005).first);
  EXPECT_EQ(b.RailOf(2).sig, BlockSig::Blackhole);
}

TEST(BrainBreaker, CooldownsBySignature) {
  for (auto [sig, ms] : {std::pair{BlockSig::Handshake, 45000}, std::pair{BlockSig::Blackhole, 60000},
                         std::pair{BlockSig::Throttle, 30000}}) {
    Breaker b(BreakerConfig{}, 1);
    // Soft signals need two, at kT0 and kT0+1; TrippedLeft right then equals the cool-down of each
    // signature.
    b.NoteSig(0, sig, kT0);
    b.NoteSig(0, sig, kT0 + 1);
    EXPECT_EQ(b.TrippedLeft(0, kT0 + 1), ms) << ToString(sig);
  }
  BreakerConfig cfg;
  // With the Handshake entry erased from the Cooldown map, the trip falls back to 30000 ms. Two
  // signals at the same instant still count as two.
  cfg.Cooldown.erase(BlockSig::Handshake);
  Breaker b(cfg, 1);
  b.NoteSig(0, BlockSig::Handshake, kT0);
  b.NoteSig(0, BlockSig::Handshake, kT0);
  EXPECT_EQ(b.TrippedLeft(0, kT0), 30000);
}

TEST(BrainBreaker, DisabledNeverTrips) {
  BreakerConfig cfg;
  cfg.Enabled = false;
  Breaker b(cfg, 1);
  EXPECT_FALSE(b.NoteSig(0, BlockSig::Reset, kT0).first);
  EXPECT_FALSE(b.Tripped(0, kT0));
}

TEST(BrainBreaker, ResetBurstShortensOnceWithin120s) {
  Breaker b(BreakerConfig{}, 4);
  b.NoteSig(0, BlockSig::Reset, kT0);
  // Resets on two paths 1000 ms apart are not yet a burst; the third, 4000 ms after the first,
  // makes paths 0, 1 and 2 one.
  b.NoteSig(1, BlockSig::Reset, kT0 + 1000);
  EXPECT_TRUE(b.TakeBurst().empty());
  b.NoteSig(2, BlockSig::Reset, kT0 + 4000);
  EXPECT_EQ(b.TakeBurst(), (std::vector<int>{0, 1, 2}));
  // The burst cuts each trip to 10000 ms from its trippedAt, instead of the 90000 ms Reset
  // cool-down.
  for (int p = 0; p < 3; p++) EXPECT_EQ(b.RailOf(p).trippedUntil, b.RailOf(p).trippedAt + 10000) << p;

  // The same paths bursting again within 120 s keep their full cool-down.
  const int64_t t = kT0 + 60000;
  // The burst trips ended by kT0+14000 at the latest (path 2: 4000 + 10000), so these resets trip
  // the paths anew. They come within 120 s of the shortening, so they keep the full 90000 ms.
  b.NoteSig(0, BlockSig::Reset, t);
  b.NoteSig(1, BlockSig::Reset, t + 100);
  b.NoteSig(2, BlockSig::Reset, t + 200);
  EXPECT_TRUE(b.TakeBurst().empty());
  for (int p = 0; p < 3; p++) EXPECT_EQ(b.RailOf(p).trippedUntil, b.RailOf(p).trippedAt + 90000) << p;

  // Long after, a burst shortens again.
  const int64_t u = kT0 + 400000;
  // kT0+400000 is long past 120 s after the shortened burst, so three resets 1 ms apart count as a
  // burst again.
  for (int p = 0; p < 3; p++) b.NoteSig(p, BlockSig::Reset, u + p);
  EXPECT_EQ(b.TakeBurst().size(), 3u);
}

TEST(BrainBreaker, CarryTakesOverLiveTripsExceptExcluded) {
  Breaker from(BreakerConfig{}, 3), to(BreakerConfig{}, 3);
  // This trip ends at kT0-10000 and is over by kT0+10, so path 2 shows untripped after the carry.
  from.NoteSig(2, BlockSig::Reset, kT0 - 100000);  // long over
  from.NoteSig(0, BlockSig::Reset, kT0);
  from.NoteSig(1, BlockSig::Reset, kT0);
  // Path 1 is excluded by the mask. Path 0 keeps its own end, kT0+90000, rather than a cool-down
  // restarted at kT0+10.
  to.Carry(from, {false, true, false}, kT0 + 10);
  EXPECT_TRUE(to.Tripped(0, kT0 + 10));
  EXPECT_EQ(to.RailOf(0).trippedUntil, kT0 + 90000);
  EXPECT_FALSE(to.Tripped(1, kT0 + 10));
  EXPECT_FALSE(to.Tripped(2, kT0 + 10));
}

// ---- through the brain ----

class BrainIntake : public ::testing::Test {
 protected:
  // Every test here starts from a brain over paths a, b and c after one Pick at kT0; the first
  // test shows that this leaves a leading.
  Brain b{"default", testing::Paths({"a", "b", "c"}), 7};
  void SetUp() override { b.Pick(kT0, "x", DstClass::Web); }
};

TEST_F(BrainIntake, ResetOnLeaderTripsAndDropsIt) {
  ASSERT_EQ(b.Leader(), "a");
  // A reset on the leader clears the leader at once, trips and demotes a, and sets DoubtAt to the
  // receipt time, kT0+1000.
  b.Observe(testing::ResetAfter("a", kT0 + 1000, 20000));
  EXPECT_EQ(b.Leader(), "");
  EXPECT_TRUE(b.Tripped("a", kT0 + 1000));
  EXPECT_TRUE(b.Demoted("a", kT0 + 1000));
  EXPECT_EQ(b.DoubtAt(), kT0 + 1000);
  auto e = b.J().WithAct("lead_trip");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Why, "breaker: reset on leader");
  EXPECT_EQ(e[0].Path, "a");
  b.Observe(testing::ResetAfter("b", kT0 + 1100, 20000));
  ASSERT_EQ(b.J().WithAct("trip").size(), 1u);
  EXPECT_EQ(b.J().WithAct("trip")[0].Why, "breaker: reset");
}

TEST_F(BrainIntake, BurstUndemotesTheLeader) {
  // After two resets a is still demoted. The third, on c within 2000 ms of the first, makes a
  // burst that undemotes it. a tripped at kT0+1000 with the 10000 ms burst cool-down, so 8000 ms
  // remain at kT0+3000.
  b.Observe(testing::ResetAfter("a", kT0 + 1000, 20000));
  b.Observe(testing::ResetAfter("b", kT0 + 2000, 20000));
  EXPECT_TRUE(b.Demoted("a", kT0 + 2000));
  b.Observe(testing::ResetAfter("c", kT0 + 3000, 20000));
  EXPECT_FALSE(b.Demoted("a", kT0 + 3000));
  EXPECT_EQ(b.J().WithAct("trip_burst").size(), 3u);
  EXPECT_EQ(b.TrippedLeftMs("a", kT0 + 3000), 8000);
}

TEST_F(BrainIntake, SleepingAndNetworkChangeAreNotEvidence) {
  // With SleptMs set to 3000, the receipt is dropped as Sleep: it is not counted in Receipts and
  // trips nothing.
  Receipt r = testing::ResetAfter("a", kT0 + 1000, 100);
  r.SleptMs = 3000;
  b.Observe(r);
  EXPECT_EQ(b.Dropped(), 1);
  EXPECT_EQ(b.DropCounts().Sleep, 1);
  EXPECT_EQ(b.State("a")->Receipts, 0);
  EXPECT_FALSE(b.Tripped("a", kT0 + 1000));
  EXPECT_EQ(b.J().WithAct("drop_sleep").back().Why, "the device slept during the flow: not evidence against the path");

  b.SwitchNetwork("wifi:cafe", kT0 + 5000);
  // This receipt ends at kT0+6000 with a DurMs of 2000, so it began at kT0+4000, before the switch
  // at kT0+5000, and is dropped as NetChange.
  Receipt spanning = testing::ResetAfter("a", kT0 + 6000, 100);
  spanning.DurMs = 2000;  // began before the switch
  b.Observe(spanning);
  EXPECT_EQ(b.DropCounts().NetChange, 1);
  EXPECT_EQ(b.Dropped(), 2);
  EXPECT_EQ(b.State("a")->Receipts, 0);
  EXPECT_FALSE(b.J().WithAct("drop_netchange").empty());
}

TEST_F(BrainIntake, NoPathConnectsIsNotEvidence) {
  // Wires worked once, long ago; now every dial fails.
  b.Observe(testing::DialFailed("a", kT0 + 1000));
  EXPECT_EQ(b.State("a")->Receipts, 1);  // one failing path proves nothing yet
  // A second path failing while nothing connects turns this failure into a NetDown drop; a's
  // failure stays counted.
  b.Observe(testing::DialFailed("b", kT0 + 2000));
  EXPECT_EQ(b.DropCounts().NetDown, 1);
  EXPECT_EQ(b.State("b")->Receipts, 0);
  EXPECT_EQ(b.J().WithAct("drop_netdown").back().Why, "no path connects: not evidence against the path");
  // Unless allow-listed sites answer: then the network is up and the paths
  // are at fault.
  b.NetworkUp(kT0 + 2500);
  b.Observe(testing::DialFailed("c", kT0 + 3000));
  EXPECT_EQ(b.State("c")->Receipts, 1);
  // A wire success anywhere ends the doubt.
  b.Observe(testing::Delivered("a", kT0 + 200000));
  // a's delivery at kT0+200000 ends the doubt, so the failures on b and c after it count and
  // NetDown stays 1.
  b.Observe(testing::DialFailed("b", kT0 + 200100));
  b.Observe(testing::DialFailed("c", kT0 + 200200));
  EXPECT_EQ(b.DropCounts().NetDown, 1);
}

TEST_F(BrainIntake, SameServerNameFailingTogetherIsParked) {
  Brain s("default", {testing::Path("x", "cdn.example", "1"), testing::Path("y", "cdn.example", "2"),
                      testing::Path("z", "other.example", "3")},
          1);
  // x and y share cdn.example, and their failures 3000 ms apart park both; z, under other.example,
  // is untouched.
  s.Observe(testing::DialFailed("x", kT0));
  s.Observe(testing::DialFailed("y", kT0 + 3000));
  EXPECT_TRUE(s.Parked("x", kT0 + 3000));
  // y is parked through kT0+32999 and free at kT0+33000, 30000 ms after its failure at kT0+3000.
  EXPECT_TRUE(s.Parked("y", kT0 + 32999));
  EXPECT_FALSE(s.Parked("y", kT0 + 33000));
  EXPECT_FALSE(s.Parked("z", kT0 + 3000));
  // A parked path's next wire success ends its parking.
  s.Observe(testing::Delivered("x", kT0 + 4000));
  EXPECT_FALSE(s.Parked("x", kT0 + 4000));

  Brain t("default", {testing::Path("x", "cdn.example", "1"), testing::Path("y", "cdn.example", "2")}, 1);
  // Here the failures are 6000 ms apart, so neither path is parked.
  t.Observe(testing::DialFailed("x", kT0));
  t.Observe(testing::DialFailed("y", kT0 + 6000));
  EXPECT_FALSE(t.Parked("x", kT0 + 6000));
  EXPECT_FALSE(t.Parked("y", kT0 + 6000));
}

TEST_F(BrainIntake, DeadDestinationIsQuarantined) {
  // Both paths answer elsewhere, so the network is fine.
  b.Observe(testing::Delivered("a", kT0 + 100));
  b.Observe(testing::Delivered("b", kT0 + 200));
  // A destination that never answered, on a path that answers: dropped.
  b.Observe(testing::Silent("a", kT0 + 5000, "dead.example"));
  EXPECT_EQ(b.DropCounts().Dst, 1);
  EXPECT_EQ(b.J().WithAct("drop_dst").back().Why,
            "a destination that never answered, on a path that answers: not evidence against the path");
  b.Observe(testing::Silent("b", kT0 + 6000, "dead.example"));
  EXPECT_EQ(b.DropCounts().Dst, 2);
  // Now quarantined: further failures are dropped without a word.
  const size_t journal = b.J().size();
  // Under quarantine, these silences are dropped with no journal entry and leave evFbB at 0.
  // kT0+300000 is within 300 s of both earlier drops (kT0+5000 and kT0+6000), and kT0+306001 is
  // past both.
  b.Observe(testing::Silent("c", kT0 + 7000, "dead.example"));
  b.Observe(testing::Silent("a", kT0 + 300000, "dead.example"));
  EXPECT_EQ(b.DropCounts().Dst, 4);
  EXPECT_EQ(b.J().size(), journal);
  EXPECT_EQ(b.State("a")->evFbB, 0);
  EXPECT_EQ(b.State("c")->evFbB, 0);
  EXPECT_FALSE(b.Tripped("c", kT0 + 7000));
  // After 300 s the quarantine is over.
  b.Observe(testing::Silent("c", kT0 + 306001, "dead.example"));
  EXPECT_EQ(b.State("c")->Receipts, 1);
}

TEST_F(BrainIntake, DestinationRefusedByTheNodeIsDropped) {
  Receipt r = testing::Silent("a", kT0 + 100, "gone.example");
  r.End = End::WireReset;
  r.DstRefused = true;
  // A WireReset with DstRefused set is dropped as a destination failure at its first sighting.
  b.Observe(r);
  EXPECT_EQ(b.DropCounts().Dst, 1);
  EXPECT_EQ(b.J().WithAct("drop_dst").back().Why,
            "the node could not reach the destination and said so: not evidence against the path");
}

TEST_F(BrainIntake, SilenceToAKnownDestinationCounts) {
  b.Observe(testing::Delivered("b", kT0 + 100));  // site.example answered on b
  b.Observe(testing::Delivered("a", kT0 + 200));
  // Silent with no destination given uses site.example, which answered on b, so the silence counts
  // against a (evFbB 1).
  b.Observe(testing::Silent("a", kT0 + 5000));
  EXPECT_EQ(b.State("a")->evFbB, 1);
  EXPECT_EQ(b.DropCounts().Dst, 0);
}

TEST_F(BrainIntake, TimedOutDialsHeldWhileNothingConnects) {
  b.Observe(testing::Delivered("a", kT0 + 1000));   // a's wire worked
  b.NetworkUp(kT0 - 1000000);  // seen up, but long ago
  // a's dial hangs from kT0+30000 for 8 s; nothing else is alive meanwhile.
  Receipt hung = testing::DialFailed("a", kT0 + 38000, End::Timeout, 8000);
  // The dial ran from kT0+30000 to kT0+38000. Receipts stays 1, from a's delivery, because the
  // failure is held while nothing else is known to be alive.
  b.Observe(hung);
  EXPECT_EQ(b.State("a")->Receipts, 1);
  EXPECT_EQ(b.J().WithAct("hold_silent").size(), 1u);
  EXPECT_EQ(b.Diag().HeldCount(0), 1u);
  // b's flow was alive during that dial: the dial's failure was real.
  Receipt alive = testing::Delivered("b", kT0 + 40000);
  alive.DurMs = 9000;
  alive.WireReadyMs = 100;
  alive.FirstByteMs = 300;
  // b's flow ended at kT0+40000 after 9000 ms, so it ran from kT0+31000, ready at +100 and with
  // its first byte at +300 ms, all inside a's dial. That releases the held failure, which now
  // counts.
  b.Observe(alive);
  EXPECT_EQ(b.Diag().HeldCount(0), 0u);
  EXPECT_EQ(b.State("a")->Receipts, 2);
  EXPECT_EQ(b.State("a")->evFbB, 1);
}

TEST_F(BrainIntake, HeldDialsDroppedOnTheirPathsWireSuccess) {
  b.Observe(testing::Delivered("a", kT0 + 1000));
  b.Observe(testing::DialFailed("a", kT0 + 38000, End::Timeout, 8000));
  EXPECT_EQ(b.Diag().HeldCount(0), 1u);
  // a's own wire working at kT0+39000 drops the held dial instead of counting it, so evFbB stays
  // 0.
  b.Observe(testing::Delivered("a", kT0 + 39000));
  EXPECT_EQ(b.Diag().HeldCount(0), 0u);
  EXPECT_EQ(b.State("a")->evFbB, 0);
}

TEST_F(BrainIntake, ThrottleStallsTripAfterTwo) {
  b.NoteStall("b", kT0 + 100, kT0 + 5000);
  EXPECT_FALSE(b.Tripped("b", kT0 + 5000));
  b.NoteStall("b", kT0 + 6000, kT0 + 11000);
  EXPECT_TRUE(b.Tripped("b", kT0 + 11000));
  EXPECT_EQ(b.State("b")->stallRun, 2);
  // A receipt whose stall was reported while it ran does not hit the breaker again.
  Receipt r = testing::Delivered("c", kT0 + 12000, 90000);
  r.Stalls = 1;
  r.StallNoted = true;
  b.Observe(r);
  b.Observe(r);
  EXPECT_FALSE(b.Tripped("c", kT0 + 12000));
}

TEST_F(BrainIntake, QuietFailuresPutTheLeaderInDoubtWithGrowingWaits) {
  // Five failures inside two minutes are not enough; the sixth after two
  // minutes is.
  for (int i = 0; i < 5; i++) b.NoteQuiet(testing::ResetAfter("a", kT0 + 1000 + i * 1000, 10));
  // Five failures at kT0+1000 to +5000 are not enough. The sixth, at kT0+121000 and 120 s after
  // the first, puts the leader in doubt at that time.
  b.NoteQuiet(testing::ResetAfter("a", kT0 + 1000 + 120000, 10));
  EXPECT_EQ(b.DoubtAt(), kT0 + 121000);
  auto e = b.J().WithAct("lead_quiet");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].Why, "6 flows failed, none delivered for 120 s");
  // The next doubt needs four minutes.
  const int64_t t = kT0 + 200000;
  // These six run to t+125000 (i = 5: 5000 + 120000), past 120 s but short of the four minutes now
  // needed. The failure at t+240000 raises the second doubt.
  for (int i = 0; i < 6; i++) b.NoteQuiet(testing::ResetAfter("a", t + i * 1000 + (i == 5 ? 120000 : 0), 10));
  EXPECT_EQ(b.J().WithAct("lead_quiet").size(), 1u);
  b.NoteQuiet(testing::ResetAfter("a", t + 240000, 10));
  EXPECT_EQ(b.J().WithAct("lead_quiet").size(), 2u);
  // A delivered flow resets the watch.
  b.NoteQuiet(testing::Delivered("a", t + 250000));
  // After the delivery, these six span only 150 s (t+260000 to t+410000), yet they raise a third
  // doubt: the four-minute wait no longer applies.
  for (int i = 0; i < 6; i++) b.NoteQuiet(testing::ResetAfter("a", t + 260000 + i * 30000, 10));
  EXPECT_EQ(b.J().WithAct("lead_quiet").size(), 3u);
}

TEST_F(BrainIntake, LeaderWatchesForSweeps) {
  const int64_t since = b.LeaderSince();
  // Lost races: the second in a row puts the leader in doubt.
  b.NoteRace("a", true, since + 10, since + 100);
  // The false at since+200 breaks the run. b's call neither counts nor breaks it, so a's calls at
  // since+300 and since+400 make two in a row.
  b.NoteRace("a", false, since + 10, since + 200);
  b.NoteRace("a", true, since + 10, since + 300);
  EXPECT_EQ(b.RaceDoubt(), 0);
  b.NoteRace("b", true, since + 10, since + 350);  // not the leader: ignored
  b.NoteRace("a", true, since + 10, since + 400);
  EXPECT_EQ(b.RaceDoubt(), since + 400);
  EXPECT_EQ(b.J().WithAct("lead_race").size(), 1u);

  // Throttling reports: journaled for flows 1 and 2, and make the leader held.
  EXPECT_FALSE(b.LeaderHeld(since + 1000));
  // A report on a flow that began at since-1, before a led, is ignored. The one from since+500
  // holds the leader, and the hold has lapsed by since+31001.
  b.NoteSlow("a", 40960, 2000, since - 1, since + 1000);  // began before it led: ignored
  EXPECT_FALSE(b.LeaderHeld(since + 1000));
  b.NoteSlow("a", 40960, 2000, since + 500, since + 1000);
  EXPECT_TRUE(b.LeaderHeld(since + 1000));
  EXPECT_FALSE(b.LeaderHeld(since + 31001));
  EXPECT_FALSE(b.Suspect(since + 1000));
  b.NoteSlow("a", 20480, 3000, since + 500, since + 2000);
  b.NoteSlow("a", 20480, 3000, since + 500, since + 3000);
  // Only two held entries are journaled, numbered flow 1 of 2 and 2 of 2, and 40960 bytes show as
  // 40 KB, 20480 as 20 KB.
  auto held = b.J().WithAct("held");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].Why, "40 KB in 2000 ms inside the site's records, flow 1 of 2");
  EXPECT_EQ(held[1].Why, "20 KB in 3000 ms inside the site's records, flow 2 of 2");
  EXPECT_TRUE(b.Suspect(since + 3000));

  b.NoteUnanswered("a", since + 500, since + 4000);
  EXPECT_EQ(b.J().WithAct("unanswered").back().Why, "a request unanswered for 2000 ms, flow 1 of 2");
}

TEST_F(BrainIntake, HandshakeAndConnectionCounts) {
  // By duration, -1 ms lands in n[0], 1500 ms in n[2] and 700000 ms in n[7]. The unknown path
  // "nope" is skipped.
  b.NoteHandshake("a", -1, wire::HandshakeDone, kT0 + 10);
  b.NoteHandshake("a", 1500, wire::HandshakeFailed, kT0 + 20);
  b.NoteHandshake("a", 700000, wire::HandshakeTimedOut, kT0 + 30);
  b.NoteHandshake("nope", 1, wire::HandshakeDone, kT0 + 30);
  EXPECT_EQ(b.State("a")->HsOK.n[0], 1);
  EXPECT_EQ(b.State("a")->HsFail.n[2], 1);
  EXPECT_EQ(b.State("a")->HsTimeout.n[7], 1);

  // With 20000 as the third argument, a broken connection lands in ConnReset n[2]; with 100, a
  // closed one lands in ConnOurs n[0]. The ping loss with 5000 slept is ignored, so ConnDead stays
  // empty.
  b.NoteConnEnd("a", wire::ConnBroken, 20000, kT0, 0, kT0 + 100);
  b.NoteConnEnd("a", wire::ConnClosed, 100, kT0, 0, kT0 + 100);
  b.NoteConnEnd("a", wire::ConnPingLost, 100, kT0, 5000, kT0 + 100);  // slept: ignored
  EXPECT_EQ(b.State("a")->ConnReset.n[2], 1);
  EXPECT_EQ(b.State("a")->ConnOurs.n[0], 1);
  EXPECT_TRUE(b.State("a")->ConnDead.Empty());
}

// The wire's connection ends, as its watchers report them, land in the
// brain's histograms one to one.
TEST_F(BrainIntake, EveryWireConnectionEndHasItsHistogram) {
  struct Case {
    wire::ConnEnd end;
    VolHist PathState::*hist;
  } cases[] = {
      {wire::ConnClosed, &PathState::ConnOurs},
      {wire::ConnRemoteEnd, &PathState::ConnFin},
      {wire::ConnBroken, &PathState::ConnReset},
      {wire::ConnPingLost, &PathState::ConnDead},
  };
  // The cases ascend in ConnEnd order and each pass adds one end. So after each pass, only the
  // histograms of ends up to it are non-empty, which is why h.Empty() must equal other.end >
  // c.end.
  for (const auto& c : cases) {
    b.NoteConnEnd("a", c.end, 100, kT0, 0, kT0 + 100);
    for (const auto& other : cases) {
      const VolHist& h = b.State("a")->*other.hist;
      EXPECT_EQ(h.Empty(), other.end > c.end) << int(c.end) << " / " << int(other.end);
    }
  }
  struct HsCase {
    wire::HandshakeEnd end;
    HsHist PathState::*hist;
  } hs[] = {
      {wire::HandshakeDone, &PathState::HsOK},
      {wire::HandshakeFailed, &PathState::HsFail},
      {wire::HandshakeTimedOut, &PathState::HsTimeout},
  };
  // 1500 ms lands in n[2] whichever way the handshake ended, each time in that end's own
  // histogram.
  for (const auto& c : hs) {
    b.NoteHandshake("b", 1500, c.end, kT0 + 10);
    EXPECT_EQ((b.State("b")->*c.hist).n[2], 1) << int(c.end);
  }
}

TEST_F(BrainIntake, UnknownPathsAreIgnored) {
  // Every note about an unknown path is skipped: no drop is counted, no state is made and nothing
  // is pinned.
  b.Observe(testing::ResetAfter("nope", kT0 + 10, 1));
  b.NoteStall("nope", kT0, kT0 + 10);
  b.NoteGoodput("nope", 1 << 20, 100, kT0, kT0 + 10);
  EXPECT_EQ(b.Dropped(), 0);
  EXPECT_EQ(b.State("nope"), nullptr);
  EXPECT_EQ(b.Pinned("nope").Path, "");
}

}  // namespace
}  // namespace sb::brain
