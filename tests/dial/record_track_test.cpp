/*
 * Checks RecordTrack and RecordConn. RecordTrack is fed a byte stream in arbitrary pieces and
 * reports whether it is partway through a framed record. RecordConn wraps a connection and tracks
 * the bytes it reads in the same way. Each record is a five-byte header (type, major version, a
 * fixed third byte, big-endian length) followed by that many body bytes. A header that fails the
 * checks switches tracking off, after which inRecord stays false.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/pipe.h"
#include "core/runtime.h"
#include "wire/dial/record_conn.h"
#include "wire/dial/record_track.h"

namespace sb::wire {
namespace {

// Packs len big-endian into the last two bytes, high byte first: len 10000 (0x2710) gives 0x27
// then 0x10, because the cast keeps only the low eight bits.
std::vector<uint8_t> Header(uint8_t type, uint8_t major, uint16_t len) {
  return {type, major, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

std::vector<uint8_t> Record(uint16_t len) {
  auto r = Header(23, 3, len);
  // resize keeps the five header bytes and pads the body with 0xAB to exactly len bytes, so
  // Record(100) is 105 bytes long.
  r.resize(5 + len, 0xAB);
  return r;
}

// Feeds `pieces` of `stream` in order and returns inRecord after each piece.
std::vector<bool> FeedPieces(const std::vector<uint8_t>& stream, const std::vector<size_t>& pieces,
                             bool* off = nullptr) {
  RecordTrack t;
  std::vector<bool> states;
  size_t at = 0;
  for (size_t n : pieces) {
    // subspan(at, n) needs the pieces to sum to at most the stream size; every case's pieces add
    // up to exactly its size.
    t.feed(std::span<const uint8_t>(stream).subspan(at, n));
    at += n;
    states.push_back(t.inRecord());
  }
  // off is read only after the last piece, so a case records whether tracking ended switched off,
  // not when it switched off.
  if (off) *off = t.off();
  return states;
}

TEST(RecordTrack, FollowsRecordsAcrossReads) {
  auto big = Record(10000);
  auto two = Record(100);
  auto more = Record(50);
  two.insert(two.end(), more.begin(), more.end());
  // want holds one inRecord value per piece: the 10000-byte record fed as 3000, 4000, 3005 is
  // still inside after 7000 of its 10005 bytes and done exactly at the end.
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<size_t> pieces;
    std::vector<bool> want;
    bool off;
  } cases[] = {
      {"10000-byte record in three pieces", big, {3000, 4000, 3005}, {true, true, false}, false},
      {"header split 2 then 3", big, {2, 3, 10000}, {true, true, false}, false},
      {"two records in one read", two, {two.size()}, {false}, false},
      {"second header starts in the first read", two, {107, 53}, {true, false}, false},
      {"plain HTTP switches off", {'H', 'T', 'T', 'P', '/', '1', '.', '1'}, {8}, {false}, true},
      // Judged once the five header bytes are in; until then a header is in progress.
      {"plain HTTP in small reads", {'H', 'T', 'T', 'P', '/', '1'}, {3, 3}, {true, false}, true},
      {"zero length switches off", Header(23, 3, 0), {5}, {false}, true},
      {"over 18432 switches off", Header(23, 3, 18433), {5}, {false}, true},
      {"18432 is accepted", Header(23, 3, 18432), {5}, {true}, false},
      {"bad content type", Header(24, 3, 10), {5}, {false}, true},
      {"bad major version", Header(22, 2, 10), {5}, {false}, true},
  };
  for (const auto& c : cases) {
    bool off = false;
    EXPECT_EQ(FeedPieces(c.stream, c.pieces, &off), c.want) << c.name;
    EXPECT_EQ(off, c.off) << c.name;
  }
}

TEST(RecordTrack, OffIsForever) {
  RecordTrack t;
  std::vector<uint8_t> http = {'G', 'E', 'T', ' ', '/'};
  // These five bytes form a whole header that fails the checks, so tracking is off before any
  // valid bytes arrive.
  t.feed(http);
  auto rec = Record(20);
  t.feed(std::span<const uint8_t>(rec).first(10));
  EXPECT_FALSE(t.inRecord());
  EXPECT_TRUE(t.off());
}

TEST(RecordConn, PassesBytesThroughAndTracks) {
  Runtime rt(1);
  auto [a, b] = Pipe();
  RecordConn rc(std::move(b));
  auto rec = Record(300);
  // The writer sends the 305-byte record in writes of 100 and 205 bytes, so the reader's 64-byte
  // reads cross the write boundary.
  Spawn(rt.executor(), [](Conn& a, std::vector<uint8_t> rec) -> Task<void> {
    co_await a.write(std::span<const uint8_t>(rec).first(100));
    co_await a.write(std::span<const uint8_t>(rec).subspan(100));
  }(*a, rec));
  RunSync(rt.executor(), [&]() -> Task<void> {
    std::vector<uint8_t> got, buf(64);
    bool sawInside = false;
    while (got.size() < rec.size()) {
      auto r = co_await rc.read(buf);
      EXPECT_TRUE(r.ok());
      if (!r) co_return;
      got.insert(got.end(), buf.begin(), buf.begin() + *r);
      // inRecord is sampled only while bytes are still missing, because after the last byte it
      // must be false; at least one such sample must be true.
      if (got.size() < rec.size()) sawInside |= rc.inRecord();
    }
    EXPECT_EQ(got, rec);
    EXPECT_TRUE(sawInside);
    EXPECT_FALSE(rc.inRecord());
  }());
}

}  // namespace
}  // namespace sb::wire
