// ML-KEM-768 (FIPS 203): the post-quantum half of the X25519MLKEM768 key
// share. Deterministic entry points take the random seeds explicitly so the
// published known-answer values can be checked; the plain ones draw them
// from the system's cryptographic generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace sb::wire::tls::mlkem {

inline constexpr size_t kEncapKeySize = 1184;
inline constexpr size_t kDecapKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSize = 32;

using EncapKey = std::array<uint8_t, kEncapKeySize>;
using DecapKey = std::array<uint8_t, kDecapKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using Shared = std::array<uint8_t, kSharedSize>;

// ML-KEM.KeyGen_internal(d, z).
void KeyGenDeterministic(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, EncapKey& ek,
                         DecapKey& dk);
// ML-KEM.Encaps_internal(ek, m). False when ek fails the modulus check.
bool EncapsDeterministic(const EncapKey& ek, std::span<const uint8_t, 32> m, Ciphertext& ct, Shared& key);
// ML-KEM.Decaps: implicit rejection, never fails on a well-sized ciphertext.
void Decaps(const DecapKey& dk, const Ciphertext& ct, Shared& key);

// Random-seeded forms. False only when the random source fails.
bool KeyGen(EncapKey& ek, DecapKey& dk);
bool Encaps(const EncapKey& ek, Ciphertext& ct, Shared& key);

}  // namespace sb::wire::tls::mlkem
