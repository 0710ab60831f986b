// TLS record protection for one direction: AES-GCM and ChaCha20-Poly1305
// in the TLS 1.3 and TLS 1.2 record formats. Pure codec: bytes in, bytes out.
#pragma once

#include <cstdint>

#include "wire/tls/bytes.h"
#include "wire/tls/crypto.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace sb::wire::tls {

namespace content {
inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
}  // namespace content

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr size_t kRecordHeader = 5;

class RecordCipher {
 public:
  RecordCipher() = default;
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // TLS 1.3: key and iv from a traffic secret; resets the sequence number.
  void Init13(const Suite& s, ByteView trafficSecret);
  // TLS 1.2: key and the implicit (fixed) IV from the key block.
  void Init12(const Suite& s, ByteView key, ByteView fixedIV);
  bool active() const { return ctx_ != nullptr; }

  // Appends one protected record carrying `plain` of content type `type`.
  void Seal(uint8_t type, ByteView plain, Bytes& out);
  // Opens the record whose 5-byte header is `hdr` and body `body`; on
  // success `out` holds the plaintext and `type` the real content type.
  bool Open(ByteView hdr, ByteView body, Bytes& out, uint8_t& type);

 private:
  void Nonce(uint8_t nonce[12], const uint8_t* explicitPart) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  const Suite* suite_ = nullptr;
  bool tls13_ = true;
  uint8_t iv_[12] = {};
  uint64_t seq_ = 0;
};

}  // namespace sb::wire::tls
