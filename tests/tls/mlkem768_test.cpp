/*
 * Tests the ML-KEM-768 routines: ten thousand deterministic rounds hashed into one digest, refusal
 * of an encapsulation key with a coefficient not below q, and a random round trip. A flipped
 * ciphertext bit must change the decapsulated secret rather than fail.
 */
#include "wire/tls/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "wire/tls/bytes.h"

namespace sb::wire::tls::mlkem {
namespace {

// The accumulated pq-crystals vectors for final FIPS 203: 10 000 rounds of
// key generation, encapsulation and decapsulation (valid and random
// ciphertexts) driven by SHAKE128(""), every output hashed by a second
// SHAKE128. The expected digest is the published one.
TEST(MLKEM768, AccumulatedKnownAnswers) {
  constexpr int kRounds = 10000;
  // Each round uses kPer bytes of the stream: two 32-byte key-generation seeds, a 32-byte
  // encapsulation seed, then kCiphertextSize bytes used as a random ciphertext.
  constexpr size_t kPer = 32 + 32 + 32 + kCiphertextSize;
  std::vector<uint8_t> rng(kRounds * kPer);
  EVP_MD_CTX* in = EVP_MD_CTX_new();
  ASSERT_TRUE(EVP_DigestInit_ex(in, EVP_shake128(), nullptr));
  ASSERT_TRUE(EVP_DigestFinalXOF(in, rng.data(), rng.size()));
  EVP_MD_CTX_free(in);
  // Checks the start of the generated stream before the rounds rely on it.
  EXPECT_EQ(Hex(ByteView(rng.data(), 16)), "7f9c2ba4e88f827d616045507605853e");

  EVP_MD_CTX* acc = EVP_MD_CTX_new();
  ASSERT_TRUE(EVP_DigestInit_ex(acc, EVP_shake128(), nullptr));
  for (int r = 0; r < kRounds; r++) {
    const uint8_t* p = rng.data() + r * kPer;
    EncapKey ek;
    DecapKey dk;
    KeyGenDeterministic(std::span<const uint8_t, 32>(p, 32), std::span<const uint8_t, 32>(p + 32, 32), ek, dk);
    Ciphertext ct;
    Shared k, k2, kReject;
    ASSERT_TRUE(EncapsDeterministic(ek, std::span<const uint8_t, 32>(p + 64, 32), ct, k));
    Decaps(dk, ct, k2);
    ASSERT_EQ(k, k2) << "round " << r;
    Ciphertext bad;
    std::copy(p + 96, p + 96 + kCiphertextSize, bad.begin());
    // Decaps returns no status, so a random ciphertext still yields a secret; it goes into the
    // digest as kReject.
    Decaps(dk, bad, kReject);
    EVP_DigestUpdate(acc, ek.data(), ek.size());
    EVP_DigestUpdate(acc, dk.data(), dk.size());
    EVP_DigestUpdate(acc, ct.data(), ct.size());
    EVP_DigestUpdate(acc, k.data(), k.size());
    EVP_DigestUpdate(acc, kReject.data(), kReject.size());
  }
  uint8_t out[32];
  EVP_DigestFinalXOF(acc, out, sizeof out);
  EVP_MD_CTX_free(acc);
  EXPECT_EQ(Hex(out), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

TEST(MLKEM768, RejectsUnreducedEncapsulationKey) {
  EncapKey ek;
  DecapKey dk;
  ASSERT_TRUE(KeyGen(ek, dk));
  ek[0] = 0xff;
  // The first 12-bit coefficient is byte 0 plus the low nibble of byte 1, so setting all those
  // bits gives 4095.
  ek[1] |= 0x0f;  // first coefficient 4095 >= q
  Ciphertext ct;
  Shared k;
  EXPECT_FALSE(Encaps(ek, ct, k));
}

TEST(MLKEM768, RandomRoundTrip) {
  EncapKey ek;
  DecapKey dk;
  ASSERT_TRUE(KeyGen(ek, dk));
  Ciphertext ct;
  Shared k1, k2;
  ASSERT_TRUE(Encaps(ek, ct, k1));
  Decaps(dk, ct, k2);
  EXPECT_EQ(k1, k2);
  // After one bit is flipped, Decaps still returns a secret, which must differ from the
  // encapsulated one.
  ct[5] ^= 1;
  Decaps(dk, ct, k2);
  EXPECT_NE(k1, k2);
}

}  // namespace
}  // namespace sb::wire::tls::mlkem
