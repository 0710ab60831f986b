// The Shadowsocks connection's reader over a real socket: bursts that straddle
// its receive buffers, many small chunks in one read, and no buffer held while
// the server is quiet.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "core/buffer_pool.h"
#include "core/chan.h"
#include "core/runtime.h"
#include "core/socket_conn.h"
#include "wire/shadowsocks/ss_codec.h"
#include "wire/shadowsocks/ss_conn.h"

namespace sb::wire::ss {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

struct Pair {
  ConnPtr ours, server;
};

Pair LocalPair(const Executor& ex) {
  Local::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  return {WrapSocket(std::move(a)), WrapSocket(std::move(b))};
}

// Seals `data` in chunks of the given sizes, cycling through them.
std::vector<uint8_t> SealInChunks(const Method& m, const KeyBytes& key, std::span<const uint8_t> data,
                                  const std::vector<size_t>& sizes) {
  Sealer s(m, key);
  std::vector<uint8_t> wire;
  size_t k = 0;
  for (size_t at = 0; at < data.size(); ++k) {
    size_t n = std::min(sizes[k % sizes.size()], data.size() - at);
    EXPECT_TRUE(s.seal(data.subspan(at, n), wire).ok());
    at += n;
  }
  return wire;
}

// Writes `wire` in pieces of random size, then ends the stream.
Task<void> SendInPieces(Conn& c, std::vector<uint8_t> wire, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t at = 0; at < wire.size();) {
    size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 300000)(rng), wire.size() - at);
    if (co_await c.write(std::span<const uint8_t>(wire).subspan(at, n))) co_return;
    at += n;
  }
  co_await c.closeWrite();
}

// A long stream, read through views and through plain reads of several
// sizes, arrives exact; every receive buffer is back in its pool at the end.
TEST(SsConnReader, BurstsAcrossReceiveBuffersArriveExact) {
  const Method& m = *FindMethod("aes-128-gcm");
  auto key = ssKey("pw", m.keySize);
  std::vector<uint8_t> data(3 << 20);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  struct Case {
    const char* name;
    std::vector<size_t> chunks;  // chunk payload sizes, cycled
    size_t readSize;             // 0: read views
  } cases[] = {
      {"full chunks, views", {kMaxPayload}, 0},
      {"odd chunks, views", {1, 16000, 77, kMaxPayload, 5000}, 0},
      {"tiny chunks, more than one read's views", {1, 2, 3}, 0},
      {"odd chunks, 1-byte reads", {3, 40, 9000}, 1},
      {"odd chunks, 7000-byte reads", {1, 16000, 77, kMaxPayload, 5000}, 7000},
      {"full chunks, 1 MiB reads", {kMaxPayload}, 1 << 20},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const uint8_t> want(data);
    if (c.readSize == 1 || c.chunks[0] == 1) want = want.first(200000);  // keep the slow cases short
    auto wire = SealInChunks(m, key, want, c.chunks);
    auto ex = rt.strand();
    Pair p = LocalPair(ex);
    SsConn conn(std::move(p.ours), m, key);
    const size_t large0 = LargePool().inUse();
    std::vector<uint8_t> got;
    Error end;
    RunSync(ex, [&]() -> Task<void> {
      Spawn(ex, SendInPieces(*p.server, wire, 5));
      std::vector<uint8_t> buf(c.readSize);
      for (size_t i = 0; i < (1u << 22); ++i) {
        if (c.readSize == 0) {
          auto v = co_await conn.readViews();
          if (!v) {
            end = v.error();
            break;
          }
          EXPECT_FALSE(v->empty());
          for (auto part : *v) got.insert(got.end(), part.begin(), part.end());
        } else {
          auto r = co_await conn.read(buf);
          if (!r) {
            end = r.error();
            break;
          }
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
      }
    }());
    EXPECT_TRUE(is(end, errs::kEOF)) << end.message();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
    EXPECT_FALSE(conn.holdsBuffer());
    EXPECT_EQ(LargePool().inUse(), large0);
  }
}

// While the server is quiet the connection holds no receive buffer, unless
// part of a chunk is waiting for its rest; a server that closes then ends the
// stream cleanly between chunks and as cut inside one.
TEST(SsConnReader, QuietConnectionHoldsNoBuffer) {
  const Method& m = *FindMethod("aes-256-gcm");
  auto key = ssKey("pw", m.keySize);
  std::vector<uint8_t> first(5000, 1), second(3000, 2);
  Sealer s(m, key);
  std::vector<uint8_t> one, two;
  ASSERT_TRUE(s.seal(first, one).ok());
  ASSERT_TRUE(s.seal(second, two).ok());
  struct Case {
    const char* name;
    size_t partOfSecond;  // bytes of the second chunk sent before the server closes
    bool clean;
  } cases[] = {
      {"closes between chunks", 0, true},
      {"closes inside a chunk", 100, false},
  };
  Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = rt.strand();
    Pair p = LocalPair(ex);
    SsConn conn(std::move(p.ours), m, key);
    const size_t large0 = LargePool().inUse();
    RunSync(ex, [&]() -> Task<void> {
      Error e = co_await p.server->write(one);
      EXPECT_FALSE(e);
      auto v = co_await conn.readViews();
      EXPECT_TRUE(v.ok());
      size_t n = 0;
      if (v) {
        for (auto part : *v) n += part.size();
      }
      EXPECT_EQ(n, first.size());
      if (c.partOfSecond > 0) {
        e = co_await p.server->write(std::span<const uint8_t>(two).first(c.partOfSecond));
        EXPECT_FALSE(e);
      }
      // The reader waits on its own task; the server closes once it waits.
      Chan<Error> done(1);
      Spawn(ex, [](SsConn& conn, Chan<Error>& out) -> Task<void> {
        auto r = co_await conn.readViews();
        out.trySend(r ? Error() : r.error());
      }(conn, done));
      co_await asio::post(ex, asio::use_awaitable);  // the reader has read what there was and waits
      EXPECT_EQ(conn.holdsBuffer(), c.partOfSecond > 0);
      EXPECT_EQ(LargePool().inUse(), large0 + (c.partOfSecond > 0 ? 1 : 0));
      p.server->close();
      Error end = (co_await done.recv()).value_or(Error());
      if (c.clean) {
        EXPECT_TRUE(is(end, errs::kEOF)) << end.message();
      } else {
        EXPECT_TRUE(is(end, errs::kUnexpectedEOF)) << end.message();
      }
    }());
    EXPECT_FALSE(conn.holdsBuffer());
    EXPECT_EQ(LargePool().inUse(), large0);
  }
}

}  // namespace
}  // namespace sb::wire::ss
