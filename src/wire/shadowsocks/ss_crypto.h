// Shadowsocks AEAD primitives: the method table, key derivation and one
// AEAD object per direction. No I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"

namespace sb::wire::ss {

using sb::Wipe;
using sb::WipingAllocator;

// Key material: the master key and the per-connection subkeys.
using KeyBytes = SecretBytes;

enum class AeadKind { kAesGcm, kChaChaPoly, kXChaChaPoly };

struct Method {
  std::string_view name;
  size_t keySize;  // also the salt size
  AeadKind aead;
};

// The methods we speak, compared exactly; nullptr for anything else.
const Method* FindMethod(std::string_view name);

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPayload = 0x3FFF;

// Master key: MD5 chain over the password, cut to `size` bytes.
KeyBytes ssKey(std::string_view password, size_t size);
// Per-connection subkey: HKDF-SHA1(master key, salt, "ss-subkey"); empty
// when the derivation fails.
KeyBytes ssSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// One direction's AEAD with its little-endian nonce counter.
class Aead {
 public:
  static Result<std::unique_ptr<Aead>> Make(AeadKind kind, std::span<const uint8_t> key);
  virtual ~Aead() = default;

  size_t nonceSize() const { return nonce_.size(); }
  // Appends ciphertext and tag of `plain` to `out`, then advances the nonce.
  virtual void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) = 0;
  // The same into `out` (room for plain + tag bytes); `out` may be exactly
  // plain's own bytes (sealing in place). False when the cipher could not
  // be set up.
  virtual bool sealTo(std::span<const uint8_t> plain, uint8_t* out) = 0;
  // Opens `sealed` (ciphertext + tag) into `plain` (room for sealed - tag
  // bytes; it may be exactly sealed's own bytes, opening in place); false
  // when it does not authenticate. Advances the nonce on success. One Aead
  // either seals or opens, never both.
  virtual bool open(std::span<const uint8_t> sealed, uint8_t* plain) = 0;
  // Lets go of what the cipher keeps between uses (a context of about a
  // kilobyte), keeping the key to make it again at the next use.
  virtual void rest() {}

 protected:
  explicit Aead(size_t nonceSize) : nonce_(nonceSize, 0) {}
  void advance();
  std::vector<uint8_t> nonce_;
};

}  // namespace sb::wire::ss
