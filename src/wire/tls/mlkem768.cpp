/*
 * ML-KEM-768 key generation, encapsulation and decapsulation on polynomials of 256 coefficients
 * modulo 3329 with rank 3; OpenSSL supplies SHA3, SHAKE and randomness. KeyGenDeterministic
 * expands matrix A from rho, samples secret s and error e, and publishes t = A*s + e in NTT form.
 * Encapsulation hashes m with H(ek) into the shared key and the coins for PkeEncrypt. Decaps
 * decrypts, re-encrypts and picks the real key or the rejection key by a mask. Each arithmetic
 * step reduces with %, so coefficients stay in [0, q).
 */
#include "wire/tls/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace sb::wire::tls::mlkem {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
// kDu and kDv are the bits kept per coefficient of u and v, so a ciphertext is 3*32*10 + 32*4 =
// 1088 bytes; kPolyBytes is 256 coefficients at 12 bits each.
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

// 17^BitRev7(i) mod q and 17^(2*BitRev7(i)+1) mod q, computed once.
struct Tables {
  // zetas drive NTT and InvNTT; gammas are the roots for the degree-one products in MulAcc.
  uint16_t zetas[128];
  uint16_t gammas[128];
  Tables() {
    auto powmod = [](uint32_t b, uint32_t e) {
      uint32_t r = 1;
      while (e) {
        if (e & 1) r = r * b % kQ;
        b = b * b % kQ;
        e >>= 1;
      }
      return r;
    };
    for (uint32_t i = 0; i < 128; i++) {
      uint32_t rev = 0;
      // Reverses the 7 bits of i; for example, i = 1 gives rev = 64.
      for (int b = 0; b < 7; b++) rev |= ((i >> b) & 1) << (6 - b);
      zetas[i] = uint16_t(powmod(17, rev));
      gammas[i] = uint16_t(powmod(17, 2 * rev + 1));
    }
  }
};
const Tables& T() {
  // A function-local static, built on first use with thread-safe initialisation.
  static const Tables t;
  return t;
}

// Inputs are below kQ, so adding kQ in Sub keeps the difference non-negative, and the largest
// product in Mul, 3328*3328, fits in 32 bits.
uint16_t Add(uint32_t a, uint32_t b) { return uint16_t((a + b) % kQ); }
uint16_t Sub(uint32_t a, uint32_t b) { return uint16_t((a + kQ - b) % kQ); }
uint16_t Mul(uint32_t a, uint32_t b) { return uint16_t(a * b % kQ); }

// Forward NTT in place. The layers of half-length 128 down to 2 take zetas[1..127] in order,
// leaving 128 degree-one residues in the pairs (f[2i], f[2i+1]).
void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = T().zetas[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Undoes NTT by walking the same layers backwards with zetas[127] down to zetas[1]. It then scales
// by 3303, since 128*3303 = 422784 = 127*3329 + 1.
void InvNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = T().zetas[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += a * b in the NTT domain.
void MulAcc(Poly& acc, const Poly& a, const Poly& b) {
  // Multiplies each pair as a0 + a1*X modulo X^2 - gammas[i]; the unreduced sums stay below
  // 2*3329^2, well inside 32 bits.
  for (int i = 0; i < 128; i++) {
    uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    uint32_t c0 = (a0 * b0 + Mul(Mul(a1, b1), T().gammas[i])) % kQ;
    uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

const EVP_MD* Md(const char* name) {
  // Fetched once per name; the handles live for the process.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md;
}
const EVP_MD* Shake128() { static const EVP_MD* m = Md("SHAKE128"); return m; }
const EVP_MD* Shake256() { static const EVP_MD* m = Md("SHAKE256"); return m; }
const EVP_MD* Sha3_256() { static const EVP_MD* m = Md("SHA3-256"); return m; }
const EVP_MD* Sha3_512() { static const EVP_MD* m = Md("SHA3-512"); return m; }

void Hash(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t outLen,
          bool xof) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  if (xof) {
    EVP_DigestFinalXOF(c, out, outLen);
  } else {
    EVP_DigestFinal_ex(c, out, nullptr);
  }
  EVP_MD_CTX_free(c);
}

// SampleNTT: rejection sampling from SHAKE128(rho || j || i).
void SampleNTT(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& out) {
  uint8_t idx[2] = {j, i};
  // 840 bytes are five 168-byte SHAKE128 blocks, giving 560 candidates. Each survives with chance
  // 3329/4096, so about 455 are expected against the 256 needed.
  size_t len = 168 * 5;
  std::vector<uint8_t> buf;
  for (;;) {
    buf.resize(len);
    Hash(Shake128(), {rho, std::span<const uint8_t>(idx, 2)}, buf.data(), len, true);
    int n = 0;
    // Each 3 bytes give two 12-bit candidates, and a candidate is kept only if it is below q.
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      uint32_t d1 = buf[p] | (uint32_t(buf[p + 1] & 15) << 8);
      uint32_t d2 = (buf[p + 1] >> 4) | (uint32_t(buf[p + 2]) << 4);
      if (d1 < kQ) out[n++] = uint16_t(d1);
      if (d2 < kQ && n < kN) out[n++] = uint16_t(d2);
    }
    // A longer squeeze of the same XOF input begins with the shorter stream, so the values already
    // taken come out again unchanged.
    if (n == kN) return;
    len *= 2;  // rare: squeeze a longer stream and sample again from its start
  }
}

// SamplePolyCBD with eta = 2 from PRF(s, n) = SHAKE256(s || n), 128 bytes.
void SampleCBD(std::span<const uint8_t, 32> s, uint8_t n, Poly& out) {
  // 128 bytes give four bits to each of the 256 coefficients. x - y lies in [-2, 2] and is stored
  // mod q, so x = 0, y = 2 gives 3327.
  uint8_t buf[128];
  Hash(Shake256(), {s, std::span<const uint8_t>(&n, 1)}, buf, sizeof buf, true);
  // Even i takes the low nibble of byte i/2, and odd i the high one.
  for (int i = 0; i < kN; i++) {
    // four bits per coefficient: two for x, two for y
    uint8_t bits = uint8_t(buf[i / 2] >> (4 * (i & 1)));
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    out[i] = Sub(x, y);
  }
}

// Packs pairs of 12-bit coefficients into 3 bytes, low bits first: a = 0xABC, b = 0x123 gives
// 0xBC, 0x3A, 0x12.
void Encode12(const Poly& f, uint8_t* out) {
  for (int i = 0; i < kN / 2; i++) {
    uint16_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = uint8_t(a);
    out[3 * i + 1] = uint8_t((a >> 8) | (b << 4));
    out[3 * i + 2] = uint8_t(b >> 4);
  }
}

// Returns false when a coefficient is not reduced (the encapsulation key check).
bool Decode12(const uint8_t* in, Poly& f) {
  bool ok = true;
  for (int i = 0; i < kN / 2; i++) {
    uint16_t a = uint16_t(in[3 * i] | ((in[3 * i + 1] & 15) << 8));
    uint16_t b = uint16_t((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    ok &= a < kQ && b < kQ;
    // Values are reduced even when the check fails, so callers that ignore the result still get
    // coefficients below q.
    f[2 * i] = uint16_t(a % kQ);
    f[2 * i + 1] = uint16_t(b % kQ);
  }
  return ok;
}

// Rounds 2^d*x/q to the nearest integer mod 2^d: with d = 1, 1665 gives 1, while 0 and 3000 both
// give 0.
uint16_t Compress(uint16_t x, int d) {
  return uint16_t(((uint32_t(x) << d) + kQ / 2) / kQ & ((1u << d) - 1));
}
// Rounds q*y/2^d to the nearest integer: with d = 1, y = 1 gives 1665.
uint16_t Decompress(uint16_t y, int d) { return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d); }

// Little-endian bit packing of d-bit values.
void EncodeBits(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int have = 0;
  size_t o = 0;
  for (int i = 0; i < kN; i++) {
    acc |= uint32_t(f[i]) << have;
    have += d;
    while (have >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}
// The inverse of EncodeBits: it reads exactly 32*d bytes and yields values below 2^d, which
// callers then decompress.
void DecodeBits(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int have = 0;
  size_t p = 0;
  for (int i = 0; i < kN; i++) {
    while (have < d) {
      acc |= uint32_t(in[p++]) << have;
      have += 8;
    }
    f[i] = uint16_t(acc & ((1u << d) - 1));
    acc >>= d;
    have -= d;
  }
}

struct Matrix {
  Poly a[kK][kK];  // a[i][j] = SampleNTT(rho || j || i)
};
// Entries are indexed A[i][j] from rho, j, i, so PkeEncrypt reads a[j][i] to multiply by the
// transpose.
void ExpandA(std::span<const uint8_t, 32> rho, Matrix& m) {
  for (int i = 0; i < kK; i++)
    for (int j = 0; j < kK; j++) SampleNTT(rho, uint8_t(j), uint8_t(i), m.a[i][j]);
}

void PkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* c) {
  Vec tHat;
  for (int i = 0; i < kK; i++) Decode12(ek + i * kPolyBytes, tHat[i]);
  std::span<const uint8_t, 32> rho(ek + kK * kPolyBytes, 32);
  Matrix A;
  ExpandA(rho, A);
  uint8_t n = 0;
  Vec y, e1;
  Poly e2;
  for (int i = 0; i < kK; i++) SampleCBD(r, n++, y[i]);
  for (int i = 0; i < kK; i++) SampleCBD(r, n++, e1[i]);
  SampleCBD(r, n++, e2);
  for (auto& p : y) NTT(p);
  for (int i = 0; i < kK; i++) {
    Poly u{};
    for (int j = 0; j < kK; j++) MulAcc(u, A.a[j][i], y[j]);
    InvNTT(u);
    for (int x = 0; x < kN; x++) u[x] = Compress(Add(u[x], e1[i][x]), kDu);
    EncodeBits(u, kDu, c + i * 32 * kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; j++) MulAcc(v, tHat[j], y[j]);
  InvNTT(v);
  for (int x = 0; x < kN; x++) {
    // Each message bit becomes 0 or Decompress(1, 1) = 1665, about q/2.
    uint16_t mu = Decompress(uint16_t((m[x / 8] >> (x % 8)) & 1), 1);
    v[x] = Compress(Add(Add(v[x], e2[x]), mu), kDv);
  }
  EncodeBits(v, kDv, c + kK * 32 * kDu);
  // The encryption randomness gives away the message.
  OPENSSL_cleanse(&y, sizeof y);
  OPENSSL_cleanse(&e1, sizeof e1);
  OPENSSL_cleanse(&e2, sizeof e2);
}

// dkPke is s-hat, the first 1152 bytes of the decapsulation key. Each bit of m records whether v -
// s^T*u lies nearer q/2 than 0.
void PkeDecrypt(const uint8_t* dkPke, const uint8_t* c, uint8_t m[32]) {
  Poly w{};
  for (int i = 0; i < kK; i++) {
    Poly u, s;
    DecodeBits(c + i * 32 * kDu, kDu, u);
    for (auto& x : u) x = Decompress(x, kDu);
    NTT(u);
    Decode12(dkPke + i * kPolyBytes, s);
    MulAcc(w, s, u);
    OPENSSL_cleanse(&s, sizeof s);
  }
  InvNTT(w);
  Poly v;
  DecodeBits(c + kK * 32 * kDu, kDv, v);
  std::memset(m, 0, 32);
  for (int x = 0; x < kN; x++) {
    uint16_t t = Sub(Decompress(v[x], kDv), w[x]);
    m[x / 8] |= uint8_t(Compress(t, 1) << (x % 8));
  }
  OPENSSL_cleanse(&w, sizeof w);
}

}  // namespace

void KeyGenDeterministic(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, EncapKey& ek,
                         DecapKey& dk) {
  uint8_t k = kK;
  uint8_t g[64];
  // g = SHA3-512(d || 3), where the rank byte separates this parameter set; the first half is rho
  // and the second is sigma.
  Hash(Sha3_512(), {d, std::span<const uint8_t>(&k, 1)}, g, 64, false);
  std::span<const uint8_t, 32> rho(g, 32), sigma(g + 32, 32);
  Matrix A;
  ExpandA(rho, A);
  uint8_t n = 0;
  Vec s, e;
  for (int i = 0; i < kK; i++) SampleCBD(sigma, n++, s[i]);
  for (int i = 0; i < kK; i++) SampleCBD(sigma, n++, e[i]);
  for (auto& p : s) NTT(p);
  for (auto& p : e) NTT(p);
  // s and e are already in NTT form, so t-hat = e-hat + A-hat*s-hat is built and stored without an
  // inverse transform.
  for (int i = 0; i < kK; i++) {
    Poly t = e[i];
    for (int j = 0; j < kK; j++) MulAcc(t, A.a[i][j], s[j]);
    Encode12(t, ek.data() + i * kPolyBytes);
    Encode12(s[i], dk.data() + i * kPolyBytes);
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);
  // The decapsulation key is s-hat, then ek, then SHA3-256(ek), then z; Decaps splits it in that
  // order.
  uint8_t* p = dk.data() + kK * kPolyBytes;
  std::memcpy(p, ek.data(), kEncapKeySize);
  Hash(Sha3_256(), {ek}, p + kEncapKeySize, 32, false);
  std::memcpy(p + kEncapKeySize + 32, z.data(), 32);
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(&e, sizeof e);
}

bool EncapsDeterministic(const EncapKey& ek, std::span<const uint8_t, 32> m, Ciphertext& ct, Shared& key) {
  // The modulus check: an ek with any 12-bit value of t-hat at or above q is refused before ct and
  // key are written.
  for (int i = 0; i < kK; i++) {
    Poly f;
    if (!Decode12(ek.data() + i * kPolyBytes, f)) return false;
  }
  uint8_t h[32], g[64];
  Hash(Sha3_256(), {ek}, h, 32, false);
  // The first 32 bytes of SHA3-512(m || H(ek)) are the shared key, and the last 32 are the
  // encryption coins.
  Hash(Sha3_512(), {m, std::span<const uint8_t>(h, 32)}, g, 64, false);
  std::memcpy(key.data(), g, 32);
  PkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(g + 32, 32), ct.data());
  OPENSSL_cleanse(g, sizeof g);
  return true;
}

void Decaps(const DecapKey& dk, const Ciphertext& ct, Shared& key) {
  const uint8_t* dkPke = dk.data();
  const uint8_t* ek = dk.data() + kK * kPolyBytes;
  const uint8_t* h = ek + kEncapKeySize;
  const uint8_t* z = h + 32;
  uint8_t m[32], g[64], kBar[32];
  PkeDecrypt(dkPke, ct.data(), m);
  Hash(Sha3_512(), {std::span<const uint8_t>(m, 32), std::span<const uint8_t>(h, 32)}, g, 64, false);
  // kBar = SHAKE256(z || c) is the implicit-rejection key, chosen when the ciphertext does not
  // re-encrypt identically.
  Hash(Shake256(), {std::span<const uint8_t>(z, 32), ct}, kBar, 32, true);
  Ciphertext again;
  PkeEncrypt(ek, std::span<const uint8_t, 32>(m, 32), std::span<const uint8_t, 32>(g + 32, 32), again.data());
  // Constant-time choice between the real key and the rejection key.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; i++) diff |= uint8_t(again[i] ^ ct[i]);
  // diff + 0xff reaches bit 8 only when diff is nonzero. diff = 0 gives 0xff >> 8 = 0 and mask 0;
  // diff = 1 gives 0x100 >> 8 = 1 and mask 0xff.
  uint8_t mask = uint8_t(-(uint8_t)((uint16_t(diff) + 0xff) >> 8));  // 0xff when different
  for (int i = 0; i < 32; i++) key[i] = uint8_t((g[i] & ~mask) | (kBar[i] & mask));
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(g, sizeof g);
  OPENSSL_cleanse(kBar, sizeof kBar);
}

// Draws 64 random bytes, d then z, and returns false with ek and dk untouched when RAND_bytes
// fails.
bool KeyGen(EncapKey& ek, DecapKey& dk) {
  uint8_t seed[64];
  if (RAND_bytes(seed, sizeof seed) != 1) return false;
  KeyGenDeterministic(std::span<const uint8_t, 32>(seed, 32), std::span<const uint8_t, 32>(seed + 32, 32), ek, dk);
  OPENSSL_cleanse(seed, sizeof seed);
  return true;
}

// Returns false when RAND_bytes fails or ek fails the modulus check.
bool Encaps(const EncapKey& ek, Ciphertext& ct, Shared& key) {
  uint8_t m[32];
  if (RAND_bytes(m, sizeof m) != 1) return false;
  bool ok = EncapsDeterministic(ek, std::span<const uint8_t, 32>(m, 32), ct, key);
  OPENSSL_cleanse(m, sizeof m);
  return ok;
}

}  // namespace sb::wire::tls::mlkem
