// Key shares for the ClientHello: X25519, P-256 and the X25519MLKEM768
// hybrid. Each share keeps its private half so that the handshake (and the
// REALITY token) can use it later.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/result.h"
#include "wire/tls/bytes.h"
#include "wire/tls/crypto.h"
#include "wire/tls/mlkem768.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace sb::wire::tls {

namespace group {
inline constexpr uint16_t kP256 = 0x0017;
inline constexpr uint16_t kP384 = 0x0018;
inline constexpr uint16_t kP521 = 0x0019;
inline constexpr uint16_t kX25519 = 0x001d;
inline constexpr uint16_t kFFDHE2048 = 0x0100;
inline constexpr uint16_t kFFDHE3072 = 0x0101;
inline constexpr uint16_t kX25519MLKEM768 = 0x11ec;
}  // namespace group

// True for the groups this client can compute a shared secret for.
bool GroupSupported(uint16_t g);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};

class KeyShare {
 public:
  // A fresh share. The X25519 private key and the ML-KEM seeds come from
  // `random` (none: the system's generator); a failing source fails the call.
  static Result<KeyShare> Generate(uint16_t group, const RandomFn& random = {});

  uint16_t group() const { return group_; }
  // The key_exchange bytes sent in the ClientHello.
  const Bytes& publicBytes() const { return pub_; }
  // The X25519 private key of an X25519 share or of the hybrid's X25519 half.
  std::optional<std::array<uint8_t, 32>> x25519Private() const;

  // The shared secret with the server's key_exchange bytes (for the hybrid:
  // ML-KEM secret then X25519 secret). `tls12` takes the ECDHE point form.
  Result<Secret> Agree(ByteView serverShare) const;

 private:
  uint16_t group_ = 0;
  Bytes pub_;
  std::unique_ptr<EVP_PKEY, PkeyFree> ec_;         // X25519 or P-256 (the hybrid's X25519 half)
  std::shared_ptr<mlkem::DecapKey> mlkem_;         // hybrid only; wiped when released
};

// X25519 on raw 32-byte keys (also used by REALITY).
Result<Secret> X25519(ByteView priv32, ByteView peerPub32);

}  // namespace sb::wire::tls
