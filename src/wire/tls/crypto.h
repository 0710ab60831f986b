// The primitives of the TLS key schedules on libcrypto: cipher suites,
// HKDF with TLS labels, the TLS 1.2 PRF, HMAC and the running transcript hash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"
#include "wire/tls/bytes.h"
#include "wire/tls/errors.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace sb::wire::tls {

using sb::Wipe;
using sb::WipingAllocator;

// Key material: secrets of the key schedules, derived keys, PSKs, shared secrets.
using Secret = SecretBytes;


// Lets go of (and so wipes) a secret that is no longer needed.
inline void Forget(Secret& s) { Secret().swap(s); }

// Fills `out` from a cryptographic random source; false when the source fails.
using RandomFn = std::function<bool(std::span<uint8_t> out)>;
// The system's generator (RAND_bytes).
bool SystemRandom(std::span<uint8_t> out);
// `fn`, or the system's generator when `fn` is empty.
bool FillRandom(const RandomFn& fn, std::span<uint8_t> out);

// A failed random source: tlserrs::kRandom (errors.h).

struct Suite {
  uint16_t id;
  bool tls13;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  size_t keyLen;
  size_t fixedIVLen;  // TLS 1.2: 4 for AES-GCM (implicit part), 12 for ChaCha20-Poly1305; TLS 1.3: 12
  bool chacha;
};

// A suite this client can run, or nullptr.
const Suite* FindSuite(uint16_t id);

size_t HashLen(const EVP_MD* md);
Bytes Digest(const EVP_MD* md, ByteView data);
// The keyed functions return Secret: what they make is key material more
// often than not (a MAC that is sent anyway costs nothing to wipe).
Secret Hmac(const EVP_MD* md, ByteView key, ByteView data);
Secret HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Secret HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len);
Secret HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t len);
Secret DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcriptHash);
// TLS 1.2 P_hash PRF.
Secret Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t len);

// Constant-time equality of two byte strings of any length.
bool SameBytes(ByteView a, ByteView b);

// The hash over handshake messages. Messages are kept raw until the hash
// function is known (the server's choice of cipher suite).
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void Add(ByteView msg);
  void SetHash(const EVP_MD* md);
  // After a HelloRetryRequest: the first ClientHello is replaced by a
  // synthetic message_hash message.
  void ReplaceWithMessageHash();
  Bytes Current() const;  // the hash so far (needs SetHash)
  const EVP_MD* md() const { return md_; }

 private:
  Bytes pending_;
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace sb::wire::tls
