#include "wire/tls/record.h"

#include <openssl/evp.h>

#include <cstring>

namespace sb::wire::tls {

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);  // wipes the key schedule
  Wipe(iv_, sizeof iv_);
}

void RecordCipher::Init13(const Suite& s, ByteView secret) {
  const EVP_MD* md = s.md();
  Secret key = HkdfExpandLabel(md, secret, "key", {}, s.keyLen);
  Secret iv = HkdfExpandLabel(md, secret, "iv", {}, 12);
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx_, s.cipher(), nullptr, key.data(), nullptr, -1);
  std::memcpy(iv_, iv.data(), 12);
  suite_ = &s;
  tls13_ = true;
  seq_ = 0;
}

void RecordCipher::Init12(const Suite& s, ByteView key, ByteView fixedIV) {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx_, s.cipher(), nullptr, key.data(), nullptr, -1);
  std::memset(iv_, 0, 12);
  std::memcpy(iv_, fixedIV.data(), fixedIV.size());
  suite_ = &s;
  tls13_ = false;
  seq_ = 0;
}

void RecordCipher::Nonce(uint8_t nonce[12], const uint8_t* explicitPart) const {
  if (!tls13_ && !suite_->chacha) {
    // TLS 1.2 AES-GCM: 4 implicit bytes, then the 8 explicit bytes sent in the record.
    std::memcpy(nonce, iv_, 4);
    std::memcpy(nonce + 4, explicitPart, 8);
    return;
  }
  std::memcpy(nonce, iv_, 12);
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= uint8_t(seq_ >> (56 - 8 * i));
}

void RecordCipher::Seal(uint8_t type, ByteView plain, Bytes& out) {
  bool explicitNonce = !tls13_ && !suite_->chacha;
  size_t innerLen = plain.size() + (tls13_ ? 1 : 0);
  size_t bodyLen = (explicitNonce ? 8 : 0) + innerLen + 16;
  size_t at = out.size();
  out.resize(at + kRecordHeader + bodyLen);
  uint8_t* p = out.data() + at;
  p[0] = tls13_ ? content::kApplicationData : type;
  p[1] = 3;
  p[2] = 3;
  p[3] = uint8_t(bodyLen >> 8);
  p[4] = uint8_t(bodyLen);
  uint8_t seqb[8];
  for (int i = 0; i < 8; i++) seqb[i] = uint8_t(seq_ >> (56 - 8 * i));
  uint8_t* body = p + kRecordHeader;
  if (explicitNonce) {
    std::memcpy(body, seqb, 8);
    body += 8;
  }
  uint8_t nonce[12];
  Nonce(nonce, seqb);
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1);
  int n = 0;
  if (tls13_) {
    EVP_CipherUpdate(ctx_, nullptr, &n, p, kRecordHeader);
  } else {
    uint8_t aad[13];
    std::memcpy(aad, seqb, 8);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = uint8_t(plain.size() >> 8);
    aad[12] = uint8_t(plain.size());
    EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad);
  }
  EVP_CipherUpdate(ctx_, body, &n, plain.data(), int(plain.size()));
  if (tls13_) {
    EVP_CipherUpdate(ctx_, body + plain.size(), &n, &type, 1);
  }
  EVP_CipherFinal_ex(ctx_, body + innerLen, &n);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, body + innerLen);
  seq_++;
}

bool RecordCipher::Open(ByteView hdr, ByteView body, Bytes& out, uint8_t& type) {
  bool explicitNonce = !tls13_ && !suite_->chacha;
  size_t over = (explicitNonce ? 8 : 0) + 16;
  if (body.size() < over) return false;
  size_t ctLen = body.size() - over;
  const uint8_t* ct = body.data() + (explicitNonce ? 8 : 0);
  uint8_t nonce[12];
  Nonce(nonce, body.data());
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0);
  int n = 0;
  if (tls13_) {
    EVP_CipherUpdate(ctx_, nullptr, &n, hdr.data(), int(hdr.size()));
  } else {
    uint8_t aad[13];
    for (int i = 0; i < 8; i++) aad[i] = uint8_t(seq_ >> (56 - 8 * i));
    aad[8] = hdr[0];
    aad[9] = hdr[1];
    aad[10] = hdr[2];
    aad[11] = uint8_t(ctLen >> 8);
    aad[12] = uint8_t(ctLen);
    EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad);
  }
  out.resize(ctLen);
  if (ctLen) EVP_CipherUpdate(ctx_, out.data(), &n, ct, int(ctLen));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(ct + ctLen));
  if (EVP_CipherFinal_ex(ctx_, out.data() + ctLen, &n) != 1) return false;
  seq_++;
  if (!tls13_) {
    type = hdr[0];
    return true;
  }
  // Strip the zero padding; the last non-zero byte is the real type.
  while (!out.empty() && out.back() == 0) out.pop_back();
  if (out.empty()) return false;
  type = out.back();
  out.pop_back();
  return true;
}

}  // namespace sb::wire::tls
