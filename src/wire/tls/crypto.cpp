/*
 * Implements the TLS key-schedule primitives on libcrypto: the supported suite table, random
 * bytes, digests, HMAC, HKDF with TLS 1.3 labels, the TLS 1.2 PRF and a constant-time compare.
 * Transcript feeds messages into one digest context that Current copies rather than finalizes.
 */
#include "wire/tls/crypto.h"

#include <climits>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace sb::wire::tls {

namespace {
// Rows are id, TLS 1.3 flag, hash, AEAD, key length, fixed IV length and the ChaCha flag;
// FindSuite finds only these ids.
const Suite kSuites[] = {
    {0x1301, true, EVP_sha256, EVP_aes_128_gcm, 16, 12, false},
    {0x1302, true, EVP_sha384, EVP_aes_256_gcm, 32, 12, false},
    {0x1303, true, EVP_sha256, EVP_chacha20_poly1305, 32, 12, true},
    {0xc02b, false, EVP_sha256, EVP_aes_128_gcm, 16, 4, false},  // ECDHE-ECDSA-AES128-GCM-SHA256
    {0xc02f, false, EVP_sha256, EVP_aes_128_gcm, 16, 4, false},  // ECDHE-RSA-AES128-GCM-SHA256
    {0xc02c, false, EVP_sha384, EVP_aes_256_gcm, 32, 4, false},  // ECDHE-ECDSA-AES256-GCM-SHA384
    {0xc030, false, EVP_sha384, EVP_aes_256_gcm, 32, 4, false},  // ECDHE-RSA-AES256-GCM-SHA384
    {0xcca9, false, EVP_sha256, EVP_chacha20_poly1305, 32, 12, true},  // ECDHE-ECDSA-CHACHA20-POLY1305
    {0xcca8, false, EVP_sha256, EVP_chacha20_poly1305, 32, 12, true},  // ECDHE-RSA-CHACHA20-POLY1305
};
}  // namespace

bool SystemRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length, so larger requests fail rather than being truncated; an empty
  // span succeeds without calling it.
  if (out.size() > size_t(INT_MAX)) return false;
  return out.empty() || RAND_bytes(out.data(), int(out.size())) == 1;
}

bool FillRandom(const RandomFn& fn, std::span<uint8_t> out) { return fn ? fn(out) : SystemRandom(out); }

const Suite* FindSuite(uint16_t id) {
  for (auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

size_t HashLen(const EVP_MD* md) { return size_t(EVP_MD_get_size(md)); }

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

Secret Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Secret out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  static const uint8_t empty = 0;
  // An empty key points at a dummy byte, since an empty span's data() may be null.
  HMAC(md, key.empty() ? &empty : key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Secret HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  Bytes zero;
  if (salt.empty()) {
    zero.assign(HashLen(md), 0);
    salt = zero;
  }
  return Hmac(md, salt, ikm);
}

Secret HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len) {
  Secret out, t, in;
  out.reserve(len + EVP_MAX_MD_SIZE);  // no reallocation leaves a copy behind
  // Each block is T(i) = HMAC(prk, T(i-1) | info | i). For SHA-256 and len 40 that makes two
  // 32-byte blocks, whose last 24 bytes are wiped before trimming.
  for (uint8_t i = 1; out.size() < len; i++) {
    in.assign(t.begin(), t.end());
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  Wipe(out.data() + len, out.size() - len);
  out.resize(len);
  return out;
}

Secret HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t len) {
  Bytes info;
  // info is the HkdfLabel: a two-byte length, then "tls13 " plus the label and then the context,
  // each with a one-byte length. Example with label "key", len 16 and no context: 00 10, 09,
  // "tls13 key", 00.
  PutU16(info, uint16_t(len));
  PutU8(info, uint8_t(6 + label.size()));
  PutText(info, "tls13 ");
  PutText(info, label);
  PutU8(info, uint8_t(context.size()));
  PutBytes(info, context);
  return HkdfExpand(md, secret, info, len);
}

Secret DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcriptHash) {
  return HkdfExpandLabel(md, secret, label, transcriptHash, HashLen(md));
}

Secret Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t len) {
  Bytes ls;
  PutText(ls, label);
  PutBytes(ls, seed);
  // a starts as label | seed; each round sets a = HMAC(secret, a) and emits HMAC(secret, a | label
  // | seed). A 48-byte output with SHA-256 takes two rounds, 64 bytes, trimmed to 48.
  Secret out, a(ls.begin(), ls.end()), in;
  out.reserve(len + EVP_MAX_MD_SIZE);
  while (out.size() < len) {
    a = Hmac(md, secret, a);
    in.assign(a.begin(), a.end());
    in.insert(in.end(), ls.begin(), ls.end());
    Secret block = Hmac(md, secret, in);
    out.insert(out.end(), block.begin(), block.end());
  }
  Wipe(out.data() + len, out.size() - len);
  out.resize(len);
  return out;
}

bool SameBytes(ByteView a, ByteView b) {
  // Lengths are compared first and plainly; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::Add(ByteView msg) {
  if (!ctx_) {
    PutBytes(pending_, msg);
    return;
  }
  EVP_DigestUpdate(ctx_, msg.data(), msg.size());
}

void Transcript::SetHash(const EVP_MD* md) {
  // Only the first call sets the hash; later calls change nothing, and the buffered messages are
  // fed in once.
  if (ctx_) return;
  md_ = md;
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, md, nullptr);
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
  pending_.clear();
}

void Transcript::ReplaceWithMessageHash() {
  Bytes h = Current();
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  // Restarts the digest with type 254, a three-byte length, then the old hash; it uses ctx_, so
  // SetHash must come first.
  Bytes m = {254, 0, 0, uint8_t(h.size())};
  PutBytes(m, h);
  EVP_DigestUpdate(ctx_, m.data(), m.size());
}

Bytes Transcript::Current() const {
  if (!ctx_) return Digest(md_, pending_);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Finalizes a copy, so the running context stays open for more Add calls.
  EVP_MD_CTX_copy_ex(c, ctx_);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  out.resize(n);
  return out;
}

}  // namespace sb::wire::tls
