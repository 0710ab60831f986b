// The primitives of the TLS key schedules on libcrypto: cipher suites,
// HKDF with TLS labels, the TLS 1.2 PRF, HMAC and the running transcript hash.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/tls/bytes.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace sb::wire::tls {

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
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len);
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t len);
Bytes DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcriptHash);
// TLS 1.2 P_hash PRF.
Bytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t len);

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
