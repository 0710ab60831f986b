// Server message parsers fed directly: compressed certificates and the
// Certificate body, including the malformed cases a server could send.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "wire/tls/engine.h"

namespace sb::wire::tls {
namespace {

// Builds a Certificate body: an empty request-context byte, then a 24-bit list length. Each entry
// is a 24-bit length, the certificate bytes and an empty 16-bit extension block.
Bytes CertificateBody(const std::vector<Bytes>& chain) {
  Bytes b = {0};  // empty request context
  Bytes list;
  for (auto& c : chain) {
    PutU24(list, uint32_t(c.size()));
    PutBytes(list, c);
    PutU16(list, 0);
  }
  PutU24(b, uint32_t(list.size()));
  PutBytes(b, list);
  return b;
}

// Compresses with zlib for 1, Brotli for 2 and zstd otherwise. The buffer of twice the input plus
// 1024 bytes is cut to the length each library reports.
Bytes Compress(uint16_t alg, const Bytes& in) {
  Bytes out(in.size() * 2 + 1024);
  size_t n = out.size();
  if (alg == 1) {
    uLongf dl = uLongf(n);
    compress(out.data(), &dl, in.data(), uLong(in.size()));
    n = dl;
  } else if (alg == 2) {
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
  } else {
    n = ZSTD_compress(out.data(), n, in.data(), in.size(), 3);
  }
  out.resize(n);
  return out;
}

// Wraps data as a compressed-certificate message: a 16-bit algorithm, a 24-bit claimed
// uncompressed length, a 24-bit data length, then the data.
Bytes CompressedMessage(uint16_t alg, uint32_t claimed, const Bytes& data) {
  Bytes m;
  PutU16(m, alg);
  PutU24(m, claimed);
  PutU24(m, uint32_t(data.size()));
  PutBytes(m, data);
  return m;
}

TEST(CompressedCertificate, EveryAlgorithmRoundTrips) {
  std::vector<Bytes> chain = {Bytes(900, 0x30), Bytes(700, 0x31)};
  Bytes body = CertificateBody(chain);
  for (uint16_t alg : {1, 2, 3}) {
    Bytes m = CompressedMessage(alg, uint32_t(body.size()), Compress(alg, body));
    auto plain = Engine::DecompressCertificate(m, {1, 2, 3});
    ASSERT_TRUE(plain.ok()) << alg << ": " << plain.error().message();
    EXPECT_EQ(*plain, body);
    auto parsed = Engine::ParseCertificate13(*plain);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, chain);
  }
}

// Each row must be refused: an algorithm not offered, a claimed length off by one either way, a
// zero length, a claim of 1<<21 bytes, undecodable zlib input, and a message cut inside its length
// field.
TEST(CompressedCertificate, Refusals) {
  Bytes body = CertificateBody({Bytes(500, 1)});
  Bytes z = Compress(3, body);
  struct Row {
    const char* name;
    Bytes msg;
    std::vector<uint16_t> offered;
  };
  std::vector<Row> rows = {
      {"unoffered algorithm", CompressedMessage(3, uint32_t(body.size()), z), {2}},
      {"length claims more", CompressedMessage(3, uint32_t(body.size() + 1), z), {3}},
      {"length claims less", CompressedMessage(3, uint32_t(body.size() - 1), z), {3}},
      {"zero length", CompressedMessage(3, 0, z), {3}},
      {"over the cap", CompressedMessage(3, 1u << 21, z), {3}},
      {"garbage", CompressedMessage(1, 100, Bytes(50, 0xee)), {1}},
      {"truncated", Bytes{0, 3, 0, 1}, {3}},
  };
  for (auto& r : rows) EXPECT_FALSE(Engine::DecompressCertificate(r.msg, r.offered).ok()) << r.name;
}

TEST(CertificateMessage, MalformedBodiesAreRefused) {
  Bytes good = CertificateBody({Bytes(10, 1)});
  ASSERT_TRUE(Engine::ParseCertificate13(good).ok());
  // Every strict prefix of a good body, down to the empty one, must be refused.
  for (size_t cut = 0; cut < good.size(); cut++) {
    EXPECT_FALSE(Engine::ParseCertificate13(ByteView(good).subspan(0, cut)).ok()) << cut;
  }
  // A context of length 1 holding the byte 7 is refused, and so is a chain whose single entry has
  // zero length.
  Bytes withContext = good;
  withContext[0] = 1;
  withContext.insert(withContext.begin() + 1, 7);
  EXPECT_FALSE(Engine::ParseCertificate13(withContext).ok());
  Bytes emptyEntry = CertificateBody({Bytes{}});
  EXPECT_FALSE(Engine::ParseCertificate13(emptyEntry).ok());
}

}  // namespace
}  // namespace sb::wire::tls
