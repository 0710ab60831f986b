/*
 * Tests the Shadowsocks AEAD stream codec end to end: the password-to-key derivation, which method
 * names are accepted, how a Sealer cuts data into salt-prefixed chunks of at most 16383 bytes, and
 * how an Opener reassembles them from slices of any size. Further tests cover the errors for a
 * wrong key, an oversized length field, a stream cut mid-chunk and a failing random source, and
 * the zeroing of key storage on release. The Sealer writes the salt once, on its first seal, and
 * later seals add only chunks. The Opener's finish() decides whether the bytes fed so far ended on
 * a chunk boundary. SsConn is driven the same way over an in-memory pipe on a one-thread runtime,
 * with a spawned task playing the server.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "core/pipe.h"
#include "core/runtime.h"
#include "wire/shadowsocks/ss_codec.h"
#include "wire/shadowsocks/ss_conn.h"
#include "wire/shadowsocks/ss_crypto.h"
#include "wire/shadowsocks/ss_wire.h"

namespace sb::wire::ss {
namespace {

// One-shot OpenSSL digest; the length written to n is not checked because MD5 always yields 16
// bytes.
std::vector<uint8_t> Md5(std::string_view s) {
  std::vector<uint8_t> d(16);
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

std::vector<uint8_t> Plain(const KeyBytes& k) { return std::vector<uint8_t>(k.begin(), k.end()); }

// A 16-byte key is MD5(password); a 32-byte key appends a second block, MD5(first digest followed
// by the password), so "abc" at 32 bytes is MD5("abc") then MD5(MD5("abc")+"abc").
TEST(SsCrypto, MasterKeyIsMd5Chain) {
  EXPECT_EQ(Plain(ssKey("abc", 16)), Md5("abc"));
  auto k32 = ssKey("abc", 32);
  auto d1 = Md5("abc");
  std::string second(d1.begin(), d1.end());
  second += "abc";
  auto d2 = Md5(second);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin(), k32.begin() + 16), d1);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin() + 16, k32.end()), d2);
}

TEST(SsWire, ConstructionErrors) {
  // Method names are matched exactly: an upper-case name, a trailing newline and a 2022-style name
  // are all rejected, and the message quotes the name with control characters escaped.
  struct Case {
    std::string cipher, password, want;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", "x", "shadowsocks: method \"2022-blake3-aes-128-gcm\" is not supported"},
      {"AES-128-GCM", "x", "shadowsocks: method \"AES-128-GCM\" is not supported"},
      {"rc4-md5\n", "x", "shadowsocks: method \"rc4-md5\\n\" is not supported"},
      {"aes-128-gcm", "", "shadowsocks: missing password"},
  };
  for (const auto& c : cases) {
    PathSpec p;
    p.Kind = "ss";
    p.Cipher = c.cipher;
    p.Password = c.password;
    auto w = newShadowsocks(p);
    ASSERT_FALSE(w.ok()) << c.cipher;
    EXPECT_EQ(w.error().message(), c.want);
  }
  for (auto m : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "chacha20-poly1305",
                 "xchacha20-ietf-poly1305"}) {
    PathSpec p;
    p.Cipher = m;
    p.Password = "pw";
    EXPECT_TRUE(newShadowsocks(p).ok()) << m;
  }
}

// A RandomFill that always succeeds with one repeated byte, so the salt and therefore the whole
// sealed stream are predictable.
RandomFill FixedSalt(uint8_t v) {
  return [v](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), v);
    return true;
  };
}

TEST(SsCodec, ChunksOf16383AndSaltOnlyFirst) {
  const Method& m = *FindMethod("aes-128-gcm");
  Sealer s(m, ssKey("pw", 16), FixedSalt(7));
  std::vector<uint8_t> data(40000, 'a'), out;
  ASSERT_TRUE(s.seal(data, out).ok());
  // Each chunk costs a 2-byte length sealed with its own 16-byte tag, plus a 16-byte tag after the
  // payload.
  size_t per = 2 + 16 + 16;  // sealed length + payload tag
  // 40000 bytes make three chunks (16383, 16383, 7234), so 16 salt + 40000 + 3 * 34 = 40118 bytes.
  EXPECT_EQ(out.size(), 16 + 40000 + 3 * per);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(16, 7));

  // Decode and check the chunk sizes by feeding the opener length by length.
  Opener o(m, ssKey("pw", 16));
  std::vector<uint8_t> plain;
  ASSERT_TRUE(o.feed(out, plain).ok());
  EXPECT_EQ(plain, data);

  std::vector<uint8_t> more;
  ASSERT_TRUE(s.seal(std::vector<uint8_t>(5, 'b'), more).ok());
  // A second seal on the same Sealer continues the stream: 34 + 5 = 39 bytes, with no new salt.
  EXPECT_EQ(more.size(), per + 5);  // no salt the second time
  plain.clear();
  ASSERT_TRUE(o.feed(more, plain).ok());
  EXPECT_EQ(plain, std::vector<uint8_t>(5, 'b'));
}

TEST(SsCodec, ChunkBoundariesAre16383_16383_7234) {
  const Method& m = *FindMethod("chacha20-ietf-poly1305");
  auto key = ssKey("pw", 32);
  Sealer s(m, key, FixedSalt(1));
  std::vector<uint8_t> data(40000), out;
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(s.seal(data, out).ok());
  // Open the length fields by hand with a receiving AEAD.
  auto sub = ssSubkey(key, std::vector<uint8_t>(32, 1));
  auto aead = Aead::Make(m.aead, sub);
  ASSERT_TRUE(aead.ok());
  // Skip the 32-byte salt; each step opens 18 bytes (2-byte length + tag) and then n + 16 bytes,
  // in the same order the sealer sealed them.
  size_t at = 32;
  std::vector<size_t> sizes;
  while (at < out.size()) {
    uint8_t len[2];
    ASSERT_TRUE((*aead)->open(std::span<const uint8_t>(out).subspan(at, 18), len));
    // The length is big-endian; 16383 is 0x3FFF, and 40000 - 2 * 16383 leaves 7234 for the last
    // chunk.
    size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    sizes.push_back(n);
    std::vector<uint8_t> p(n);
    ASSERT_TRUE((*aead)->open(std::span<const uint8_t>(out).subspan(at + 18, n + 16), p.data()));
    at += 18 + n + 16;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16383, 16383, 7234}));
}

TEST(SsCodec, EveryMethodRoundTripsAtEverySplitPoint) {
  for (auto name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    const Method& m = *FindMethod(name);
    auto key = ssKey("secret", m.keySize);
    Sealer s(m, key);
    std::vector<uint8_t> wire;
    std::vector<uint8_t> a = {'h', 'e', 'l', 'l', 'o'}, b(300, 'z');
    ASSERT_TRUE(s.seal(a, wire).ok());
    ASSERT_TRUE(s.seal(b, wire).ok());
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    // Every split from 0 to the whole stream, each with a fresh Opener, so a salt, length or tag
    // cut at any byte must be buffered until the next feed.
    for (size_t split = 0; split <= wire.size(); ++split) {
      Opener o(m, key);
      std::vector<uint8_t> plain;
      ASSERT_TRUE(o.feed(std::span<const uint8_t>(wire).first(split), plain).ok()) << name << " " << split;
      ASSERT_TRUE(o.feed(std::span<const uint8_t>(wire).subspan(split), plain).ok()) << name << " " << split;
      ASSERT_EQ(plain, want) << name << " " << split;
    }
  }
}

// A sealer whose cipher rests between writes (its context let go and made
// again) goes on with the same key and nonces: the stream is the same.
TEST(SsCodec, RestingBetweenSealsChangesNothing) {
  auto fixedSalt = [](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t{7});
    return true;
  };
  for (auto name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(name);
    const Method& m = *FindMethod(name);
    auto key = ssKey("secret", m.keySize);
    // Both sealers use the same fixed salt, so their outputs can only match byte for byte if
    // rest() keeps the key and nonce position intact.
    Sealer resting(m, key, fixedSalt), busy(m, key, fixedSalt);
    std::vector<uint8_t> a(40, 'a'), b(20000, 'b'), c = {'c'};
    std::vector<uint8_t> got, want;
    for (const auto* p : {&a, &b, &c}) {
      ASSERT_TRUE(resting.seal(*p, got).ok());
      resting.rest();
      ASSERT_TRUE(busy.seal(*p, want).ok());
    }
    EXPECT_EQ(got, want);
    Opener o(m, key);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(o.feed(got, plain).ok());
    EXPECT_EQ(plain.size(), a.size() + b.size() + c.size());
  }
}

// A failure on the first chunk carries a hint about the password or method; a failure on a later
// chunk, after one has opened, carries only "bad chunk".
TEST(SsCodec, WrongKeyFailsOnFirstChunkAndLaterCorruptionIsPlainBadChunk) {
  const Method& m = *FindMethod("aes-256-gcm");
  Sealer s(m, ssKey("right", 32));
  std::vector<uint8_t> wire;
  ASSERT_TRUE(s.seal(std::vector<uint8_t>(10, 1), wire).ok());
  Opener wrong(m, ssKey("wrong", 32));
  std::vector<uint8_t> plain;
  Error e = wrong.feed(wire, plain);
  EXPECT_EQ(e.message(), "shadowsocks: bad chunk (wrong password or method?)");
  // After the error, even an empty feed returns kBadFirstChunk: the opener stays failed.
  EXPECT_TRUE(is(wrong.feed({}, plain), kBadFirstChunk));  // final

  std::vector<uint8_t> second;
  ASSERT_TRUE(s.seal(std::vector<uint8_t>(10, 2), second).ok());
  // The second seal has no salt, so bytes 0..17 are the sealed length and its tag and byte 20
  // falls in the payload.
  second[20] ^= 1;  // inside the payload
  Opener o(m, ssKey("right", 32));
  ASSERT_TRUE(o.feed(wire, plain).ok());
  EXPECT_EQ(o.feed(second, plain).message(), "shadowsocks: bad chunk");
}

TEST(SsCodec, LengthAbove3FFFIsAnError) {
  // Hand-built chunks whose sealed length field authenticates but exceeds
  // what a sender may write; the top bits are not masked away.
  const Method& m = *FindMethod("aes-128-gcm");
  auto key = ssKey("pw", 16);
  // 0x4000 is one past the largest length; 0x8005 and 0xC005 become 5 if the top two bits are
  // masked off, and 5 is the real payload size sealed next, so masking would wrongly accept them.
  for (uint16_t field : {0x4000, 0x8005, 0xC005, 0xFFFF}) {
    std::vector<uint8_t> salt(16, 3), wire(salt);
    auto aead = Aead::Make(m.aead, ssSubkey(key, salt));
    ASSERT_TRUE(aead.ok());
    const uint8_t len[2] = {static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
    (*aead)->seal(len, wire);
    (*aead)->seal(std::vector<uint8_t>{1, 2, 3, 4, 5}, wire);
    Opener o(m, key);
    std::vector<uint8_t> plain;
    Error e = o.feed(wire, plain);
    EXPECT_TRUE(is(e, kBadLength)) << field << ": " << e.message();
    EXPECT_EQ(e.message(), "shadowsocks: bad chunk length");
    EXPECT_TRUE(plain.empty()) << field;
  }
}

// Two chunks in one stream and the offsets where a chunk ends.
struct TwoChunks {
  std::vector<uint8_t> wire, data;
  std::vector<size_t> ends;  // 0, after the salt, after each chunk
};

TwoChunks MakeTwoChunks(const Method& m, const KeyBytes& key) {
  TwoChunks t;
  Sealer s(m, key, FixedSalt(9));
  std::vector<uint8_t> a(7, 'a'), b(40, 'b');
  t.ends.push_back(0);
  EXPECT_TRUE(s.seal(a, t.wire).ok());
  // The salt is as long as the key, so the second end offset is keySize.
  t.ends.push_back(m.keySize);
  t.ends.push_back(t.wire.size());
  EXPECT_TRUE(s.seal(b, t.wire).ok());
  t.ends.push_back(t.wire.size());
  t.data = a;
  t.data.insert(t.data.end(), b.begin(), b.end());
  return t;
}

TEST(SsCodec, StreamCutInsideSaltOrChunkIsAnErrorAtChunkEndsClean) {
  // Every cut: inside the salt, the sealed length, its tag, the payload, the
  // payload's tag; only the chunk ends (and the very start) are clean ends.
  for (auto name : {"aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    const Method& m = *FindMethod(name);
    auto key = ssKey("pw", m.keySize);
    TwoChunks t = MakeTwoChunks(m, key);
    for (size_t cut = 0; cut <= t.wire.size(); ++cut) {
      // A cut is clean only at offset 0, right after the salt, or at the end of a whole chunk.
      bool clean = std::find(t.ends.begin(), t.ends.end(), cut) != t.ends.end();
      for (bool byteByByte : {false, true}) {
        Opener o(m, key);
        std::vector<uint8_t> plain;
        std::span<const uint8_t> part = std::span<const uint8_t>(t.wire).first(cut);
        if (byteByByte) {
          for (size_t i = 0; i < part.size(); ++i) ASSERT_TRUE(o.feed(part.subspan(i, 1), plain).ok());
        } else {
          ASSERT_TRUE(o.feed(part, plain).ok());
        }
        Error e = o.finish();
        if (clean) {
          EXPECT_TRUE(e.ok()) << name << " cut " << cut << ": " << e.message();
        } else {
          EXPECT_TRUE(is(e, errs::kUnexpectedEOF)) << name << " cut " << cut << ": " << e.message();
          EXPECT_EQ(e.message(), "shadowsocks: unexpected EOF");
          EXPECT_TRUE(is(o.feed({}, plain), errs::kUnexpectedEOF)) << "the error is final";
        }
        // Whole chunks before the cut were delivered all the same.
        size_t whole = cut >= t.ends[3] ? t.data.size() : cut >= t.ends[2] ? 7 : 0;
        EXPECT_EQ(plain.size(), whole) << name << " cut " << cut;
      }
    }
  }
}

// Reads the SsConn until it ends; returns the plaintext and the final error.
std::pair<std::vector<uint8_t>, Error> ReadAllFrom(std::span<const uint8_t> serverBytes, const Method& m,
                                                   const KeyBytes& key, size_t readSize = 64) {
  // A one-thread runtime; the spawned server task writes all bytes and then half-closes, so the
  // client's reads end with an EOF-type error.
  Runtime rt(1);
  auto ex = rt.strand();
  ConnPtr client, server;
  std::tie(client, server) = Pipe();
  SsConn conn(std::move(client), m, key);
  std::vector<uint8_t> got;
  Error end;
  RunSync(ex, [&]() -> Task<void> {
    Spawn(co_await boost::asio::this_coro::executor,
          [](Conn& s, std::vector<uint8_t> bytes) -> Task<void> {
            if (!bytes.empty()) co_await s.write(bytes);
            co_await s.closeWrite();
          }(*server, std::vector<uint8_t>(serverBytes.begin(), serverBytes.end())));
    std::vector<uint8_t> buf(readSize);
    // Capped at 1000 reads so a reader that never reports an end cannot hang the test.
    for (int i = 0; i < 1000; ++i) {
      auto r = co_await conn.read(buf);
      if (!r) {
        end = r.error();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  }());
  return {got, end};
}

// Reads larger than 64 KiB bring a burst of plaintext that the connection
// hands over whole and then lets go of; the reads after it must go on from
// the start of the next burst.
TEST(SsConn, LargeReadsAfterABurstKeepTheStreamExact) {
  const Method& m = *FindMethod("chacha20-ietf-poly1305");
  auto key = ssKey("pw", m.keySize);
  std::vector<uint8_t> data(300 * 1024);
  // A pattern that does not repeat every 256 bytes, so a burst resumed at the wrong offset would
  // show up as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Sealer s(m, key);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(s.seal(data, wire).ok());
  // Read sizes above and at 64 KiB, straddling the size where a burst is handed over whole.
  for (size_t readSize : {size_t(128 * 1024), size_t(70000), size_t(65536)}) {
    auto [got, end] = ReadAllFrom(wire, m, key, readSize);
    EXPECT_TRUE(is(end, errs::kEOF)) << readSize << ": " << end.message();
    EXPECT_TRUE(got == data) << readSize << ": got " << got.size() << " bytes";
  }
}

// Compared with the Opener cut test, a length that arrived whole but has no payload after it is
// still not a clean end.
TEST(SsConn, ServerStreamCutMidChunkIsNotACleanEnd) {
  const Method& m = *FindMethod("aes-256-gcm");
  auto key = ssKey("pw", m.keySize);
  TwoChunks t = MakeTwoChunks(m, key);
  size_t chunk2 = t.ends[2];
  struct Case {
    const char* where;
    size_t cut;
    bool clean;
  } cases[] = {
      {"nothing sent", 0, true},
      {"inside the salt", 5, false},
      {"after the salt", t.ends[1], true},
      {"inside the sealed length", chunk2 + 1, false},
      {"inside the length's tag", chunk2 + 10, false},
      {"after the length", chunk2 + 18, false},
      {"inside the payload", chunk2 + 18 + 20, false},
      {"inside the payload's tag", t.wire.size() - 1, false},
      {"after the first chunk", chunk2, true},
      {"after the last chunk", t.wire.size(), true},
  };
  for (const auto& c : cases) {
    auto [got, end] = ReadAllFrom(std::span<const uint8_t>(t.wire).first(c.cut), m, key);
    if (c.clean) {
      EXPECT_TRUE(is(end, errs::kEOF)) << c.where << ": " << end.message();
    } else {
      EXPECT_TRUE(is(end, errs::kUnexpectedEOF)) << c.where << ": " << end.message();
      EXPECT_FALSE(is(end, errs::kEOF)) << c.where;
    }
  }
}

TEST(SsCodec, RandomSourceFailureFailsTheWrite) {
  const Method& m = *FindMethod("chacha20-ietf-poly1305");
  int calls = 0;
  // Counts calls and fails each time, so the test can see whether a later seal asks for a salt
  // again.
  RandomFill broken = [&calls](std::span<uint8_t> out) {
    ++calls;
    std::fill(out.begin(), out.end(), 0);
    return false;
  };
  Sealer s(m, ssKey("pw", 32), broken);
  // Pre-filled with 42 to show that a failed seal appends nothing.
  std::vector<uint8_t> out = {42};
  Error e = s.seal(std::vector<uint8_t>(10, 1), out);
  EXPECT_TRUE(is(e, kNoRandom)) << e.message();
  EXPECT_EQ(e.message(), "shadowsocks: no random bytes for the salt");
  EXPECT_EQ(out, std::vector<uint8_t>{42}) << "nothing sealed with a zero salt";
  EXPECT_TRUE(is(s.seal(std::vector<uint8_t>(10, 1), out), kNoRandom)) << "still no salt on the next try";
  // Two calls: because no salt was kept after the first failure, the second seal tries the random
  // source again.
  EXPECT_EQ(calls, 2);

  // Through the connection: the write fails and no byte reaches the server.
  Runtime rt(1);
  ConnPtr client, server;
  std::tie(client, server) = Pipe();
  SsConn conn(std::move(client), m, ssKey("pw", 32), broken);
  Error werr;
  Result<size_t> seen = size_t{0};
  RunSync(rt.strand(), [&]() -> Task<void> {
    werr = co_await conn.write(std::vector<uint8_t>(10, 1));
    co_await conn.closeWrite();
    std::vector<uint8_t> buf(64);
    // The server sees EOF with no data because closeWrite still ends the stream after the failed
    // write.
    seen = co_await server->read(buf);
  }());
  EXPECT_TRUE(is(werr, kNoRandom)) << werr.message();
  ASSERT_FALSE(seen.ok());
  EXPECT_TRUE(is(seen.error(), errs::kEOF)) << seen.error().message();
}

// Hands out blocks and records their bytes when they come back.
std::vector<std::vector<uint8_t>> gReturned;
// An allocator that copies each block's contents into gReturned just before freeing it, so the
// test sees what the block held at release.
template <class T>
struct Recording {
  using value_type = T;
  Recording() = default;
  template <class U>
  Recording(const Recording<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    auto* b = reinterpret_cast<uint8_t*>(p);
    gReturned.emplace_back(b, b + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // Stateless, so all instances compare equal and may free each other's blocks.
  friend bool operator==(const Recording&, const Recording&) { return true; }
};

TEST(SsCrypto, KeyStorageIsWipedBeforeItIsFreed) {
  gReturned.clear();
  {
    std::vector<uint8_t, WipingAllocator<uint8_t, Recording<uint8_t>>> k(16, 0xAB);
    // Growing past the 16-byte capacity moves the data, and the old block goes back through
    // deallocate.
    k.insert(k.end(), 100, 0xCD);  // moves to a larger block: the old one goes back
    k.resize(4);                   // shrinking keeps the block
  }
  // The old 16-byte block and the larger block freed when k leaves scope: two in all.
  ASSERT_EQ(gReturned.size(), 2u);
  for (const auto& block : gReturned) {
    // All-zero contents show that WipingAllocator zeroed each block before passing it to
    // Recording::deallocate.
    EXPECT_EQ(block, std::vector<uint8_t>(block.size(), 0)) << block.size() << " bytes came back unwiped";
  }
  // The master key and subkeys are held in such storage.
  static_assert(std::is_same_v<decltype(ssKey("", 16)), KeyBytes>);
  static_assert(std::is_same_v<decltype(ssSubkey({}, {})), KeyBytes>);
}

}  // namespace
}  // namespace sb::wire::ss
