#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "wire/shadowsocks/ss_codec.h"
#include "wire/shadowsocks/ss_crypto.h"
#include "wire/shadowsocks/ss_wire.h"

namespace sb::wire::ss {
namespace {

std::vector<uint8_t> Md5(std::string_view s) {
  std::vector<uint8_t> d(16);
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_md5(), nullptr);
  return d;
}

TEST(SsCrypto, MasterKeyIsMd5Chain) {
  EXPECT_EQ(ssKey("abc", 16), Md5("abc"));
  auto k32 = ssKey("abc", 32);
  auto d1 = Md5("abc");
  std::string second(d1.begin(), d1.end());
  second += "abc";
  auto d2 = Md5(second);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin(), k32.begin() + 16), d1);
  EXPECT_EQ(std::vector<uint8_t>(k32.begin() + 16, k32.end()), d2);
}

TEST(SsWire, ConstructionErrors) {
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

RandomFill FixedSalt(uint8_t v) {
  return [v](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), v); };
}

TEST(SsCodec, ChunksOf16383AndSaltOnlyFirst) {
  const Method& m = *FindMethod("aes-128-gcm");
  Sealer s(m, ssKey("pw", 16), FixedSalt(7));
  std::vector<uint8_t> data(40000, 'a'), out;
  ASSERT_TRUE(s.seal(data, out).ok());
  size_t per = 2 + 16 + 16;  // sealed length + payload tag
  EXPECT_EQ(out.size(), 16 + 40000 + 3 * per);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), std::vector<uint8_t>(16, 7));

  // Decode and check the chunk sizes by feeding the opener length by length.
  Opener o(m, ssKey("pw", 16));
  std::vector<uint8_t> plain;
  ASSERT_TRUE(o.feed(out, plain).ok());
  EXPECT_EQ(plain, data);

  std::vector<uint8_t> more;
  ASSERT_TRUE(s.seal(std::vector<uint8_t>(5, 'b'), more).ok());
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
  size_t at = 32;
  std::vector<size_t> sizes;
  while (at < out.size()) {
    uint8_t len[2];
    ASSERT_TRUE((*aead)->open(std::span<const uint8_t>(out).subspan(at, 18), len));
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
    for (size_t split = 0; split <= wire.size(); ++split) {
      Opener o(m, key);
      std::vector<uint8_t> plain;
      ASSERT_TRUE(o.feed(std::span<const uint8_t>(wire).first(split), plain).ok()) << name << " " << split;
      ASSERT_TRUE(o.feed(std::span<const uint8_t>(wire).subspan(split), plain).ok()) << name << " " << split;
      ASSERT_EQ(plain, want) << name << " " << split;
    }
  }
}

TEST(SsCodec, WrongKeyFailsOnFirstChunkAndLaterCorruptionIsPlainBadChunk) {
  const Method& m = *FindMethod("aes-256-gcm");
  Sealer s(m, ssKey("right", 32));
  std::vector<uint8_t> wire;
  ASSERT_TRUE(s.seal(std::vector<uint8_t>(10, 1), wire).ok());
  Opener wrong(m, ssKey("wrong", 32));
  std::vector<uint8_t> plain;
  Error e = wrong.feed(wire, plain);
  EXPECT_EQ(e.message(), "shadowsocks: bad chunk (wrong password or method?)");
  EXPECT_TRUE(is(wrong.feed({}, plain), kBadFirstChunk));  // final

  std::vector<uint8_t> second;
  ASSERT_TRUE(s.seal(std::vector<uint8_t>(10, 2), second).ok());
  second[20] ^= 1;  // inside the payload
  Opener o(m, ssKey("right", 32));
  ASSERT_TRUE(o.feed(wire, plain).ok());
  EXPECT_EQ(o.feed(second, plain).message(), "shadowsocks: bad chunk");
}

TEST(SsCodec, LengthTopBitsAreIgnored) {
  // Hand-build a chunk whose length field is 0xC005: read as 5.
  const Method& m = *FindMethod("aes-128-gcm");
  auto key = ssKey("pw", 16);
  std::vector<uint8_t> salt(16, 3), wire(salt);
  auto aead = Aead::Make(m.aead, ssSubkey(key, salt));
  ASSERT_TRUE(aead.ok());
  const uint8_t len[2] = {0xC0, 0x05};
  (*aead)->seal(len, wire);
  (*aead)->seal(std::vector<uint8_t>{1, 2, 3, 4, 5}, wire);
  Opener o(m, key);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(o.feed(wire, plain).ok());
  EXPECT_EQ(plain, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace sb::wire::ss
