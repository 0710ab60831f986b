/*
 * Tests FlowMeter through a Fixture whose clock reads a plain field that each test moves by hand.
 * Up and Down feed upload and download bytes, tick moves time forward, and each *Once method
 * reports its condition on the first call only. Downloads that start with a record header (23, 3,
 * 3, length) are tracked record by record; stalls, goodput and throttling are judged from that
 * tracking, and the prelude keeps the upload bytes sent before the first download.
 */
#include <gtest/gtest.h>

#include "switchboard/meter.h"

namespace sb::switchboard {
namespace {

using Bytes = std::vector<uint8_t>;

// Example: a length of 18433 gives the two length bytes 0x48, 0x01, big-endian after the three
// fixed bytes.
Bytes RecordHeader(uint16_t len) { return {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}; }

// The clock lambda captures this, so a Fixture must stay where it was built; a copy's meter would
// keep reading the original's now. The 8 passed to the meter is the prelude cap used by the
// overflow cases.
struct Fixture {
  int64_t now = 1'000'000;
  std::shared_ptr<Carried> carried = std::make_shared<Carried>();
  FlowMeter m{[this] { return now; }, carried, 8};
  Bytes prelude() const {
    bool over = false;
    return m.prelude(&over);
  }
};

TEST(FlowMeter, StallOnlyInsideARecordAndCountedOnce) {
  struct Case {
    const char* name;
    Bytes first;
    int wantStalls;
  };
  // 5 header bytes plus 100 body bytes: the record ends exactly, so the meter waits on nothing.
  Bytes whole = RecordHeader(100);
  whole.resize(105, 1);
  Bytes partial = RecordHeader(200);
  partial.resize(105, 1);  // 100 body bytes of 200
  Bytes http = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'};
  Bytes zero = RecordHeader(0);
  // One above the 18432 named in the case; only the header and 35 zero bytes follow.
  Bytes huge = RecordHeader(18433);
  huge.resize(40, 0);
  const Case cases[] = {
      {"silence after a complete record", whole, 0},
      {"silence with body bytes missing", partial, 1},
      {"plain HTTP turns tracking off", http, 0},
      {"length 0 turns tracking off", zero, 0},
      {"length above 18432 turns tracking off", huge, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.m.Up(Bytes{1, 2, 3});
    f.m.Down(c.first);
    for (int i = 1; i <= 20; ++i) f.m.tick(f.now + i * 250, 4000);  // 5 s of silence
    EXPECT_EQ(f.m.snap().stalls, c.wantStalls) << c.name;
    // The report comes from the same counted stall, and the next line checks that it is not
    // repeated.
    EXPECT_EQ(f.m.stallOnce(), c.wantStalls > 0) << c.name;
    EXPECT_FALSE(f.m.stallOnce()) << c.name;
  }
}

TEST(FlowMeter, HeldTestFromTheSessionCoversDecryptedStreams) {
  Fixture f;
  bool inside = true;
  // The held test comes from outside the meter: with it true, a stall is counted even though plain
  // bytes switched record tracking off.
  f.m.setHeld([&] { return inside; });
  f.m.Down(Bytes{'p', 'l', 'a', 'i', 'n'});  // not records: tracking goes off
  f.m.tick(f.now + 5000, 4000);
  EXPECT_EQ(f.m.snap().stalls, 1);
}

TEST(FlowMeter, GoodputReportedOnceAndThrottlingOnce) {
  Fixture f;
  Bytes chunk(16384, 0);
  Bytes hdr = RecordHeader(16384);
  // 19 records of 16384 bytes is 311296 bytes in 190 ms on the fixture clock; a second run of the
  // same rate must not report again.
  for (int i = 0; i < 19; ++i) {  // ~300 KiB in records, 10 ms apart
    f.now += 10;
    f.m.Down(hdr);
    f.m.Down(chunk);
  }
  EXPECT_TRUE(f.m.noteOnce());
  for (int i = 0; i < 19; ++i) {
    f.now += 10;
    f.m.Down(hdr);
    f.m.Down(chunk);
  }
  EXPECT_FALSE(f.m.noteOnce());

  // 3 s inside records receiving 20 KiB/s: throttled, reported once.
  Fixture t;
  Bytes stream;
  // Four records of 16005 bytes each make 64020 bytes; the 12 slices of 5120 (61440 bytes) all
  // fall inside this stream.
  for (int r = 0; r < 4; ++r) {
    Bytes rec = RecordHeader(16000);
    rec.resize(5 + 16000, 0);
    stream.insert(stream.end(), rec.begin(), rec.end());
  }
  for (int i = 0; i < 12; ++i) {  // 5 KiB every 250 ms, mostly mid-record
    t.now += 250;
    t.m.Down(std::span<const uint8_t>(stream).subspan(i * 5120, 5120));
    t.m.tick(t.now, 4000);
  }
  auto s = t.m.snap();
  EXPECT_GE(s.heldMs, 2000);
  EXPECT_TRUE(t.m.slowOnce());
  EXPECT_FALSE(t.m.slowOnce());
}

// Only {1, 2} and {3} come before the first download; {4} still counts in carried, which totals 4
// bytes up and 1 down.
TEST(FlowMeter, PreludeOnlyBeforeFirstAnswerAndCarriedCounts) {
  Fixture f;
  f.m.Up(Bytes{1, 2});
  f.m.Up(Bytes{3});
  f.m.Down(Bytes{9});
  f.m.Up(Bytes{4});
  EXPECT_EQ(f.prelude(), (Bytes{1, 2, 3}));
  EXPECT_EQ(f.carried->up.load(), 4);
  EXPECT_EQ(f.carried->down.load(), 1);
}

TEST(FlowMeter, PreludeBeyondTheCapIsMarkedOverflowed) {
  struct Case {
    const char* name;
    std::vector<Bytes> ups;
    Bytes kept;
    bool over;
  } cases[] = {
      {"exactly the cap", {Bytes(5, 1), Bytes(3, 2)}, Bytes{1, 1, 1, 1, 1, 2, 2, 2}, false},
      {"one byte over", {Bytes(5, 1), Bytes(4, 2)}, Bytes(5, 1), true},
      {"over, then a small chunk", {Bytes(9, 1), Bytes{3}}, Bytes{}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& u : c.ups) f.m.Up(u);
    bool over = false;
    EXPECT_EQ(f.m.prelude(&over), c.kept) << c.name;
    EXPECT_EQ(over, c.over) << c.name;
  }
}

TEST(FlowMeter, UnansweredAndAskOnce) {
  Fixture f;
  f.m.Down(Bytes{1});
  f.now += 100;
  f.m.Up(Bytes(20000, 0));
  int64_t askedAt = f.now;
  // The request ends at askedAt; the unanswered report comes 8000 ms later, not 7999, and only
  // once.
  EXPECT_FALSE(f.m.unansweredOnce(askedAt + 7999, 4000));
  EXPECT_TRUE(f.m.askOnce(askedAt + 2000));
  EXPECT_FALSE(f.m.askOnce(askedAt + 2500));
  EXPECT_TRUE(f.m.unansweredOnce(askedAt + 8000, 4000));
  EXPECT_FALSE(f.m.unansweredOnce(askedAt + 9000, 4000));
  EXPECT_FALSE(f.m.stallOnce());  // shares the flag with the unanswered report
}

}  // namespace
}  // namespace sb::switchboard
