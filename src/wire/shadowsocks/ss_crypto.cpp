/*
 * Supplies the cryptography beneath the Shadowsocks codec: the supported methods, a master key
 * derived from a password, a per-stream subkey derived from that key and a salt, and AEAD ciphers
 * that seal or open one chunk at a time. Aead::Make picks an implementation by kind: AES-GCM and
 * ChaCha20-Poly1305 use an OpenSSL EVP context, and XChaCha20-Poly1305 uses libsodium. Both
 * advance the nonce counter after each successful seal or open, so the two ends stay in step only
 * when chunks are handled in the same order.
 */
#include "wire/shadowsocks/ss_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <sodium.h>

#include <array>

namespace sb::wire::ss {

namespace {
// Each entry gives the name, the key size in bytes and the cipher family; two names lead to the
// same ChaCha20-Poly1305 kind.
constexpr Method kMethods[] = {
    {"aes-128-gcm", 16, AeadKind::kAesGcm},
    {"aes-256-gcm", 32, AeadKind::kAesGcm},
    {"chacha20-ietf-poly1305", 32, AeadKind::kChaChaPoly},
    {"chacha20-poly1305", 32, AeadKind::kChaChaPoly},
    {"xchacha20-ietf-poly1305", 32, AeadKind::kXChaChaPoly},
};
}  // namespace

// Exact comparison; the pointer refers to the static table, and an unknown name gives nullptr.
const Method* FindMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

KeyBytes ssKey(std::string_view password, size_t size) {
  KeyBytes key;
  key.reserve(size + 16);
  std::array<uint8_t, 16> prev{};
  KeyBytes in;
  in.reserve(prev.size() + password.size());
  bool first = true;
  // Chains MD5 digests until there are enough bytes: the first round hashes the password alone,
  // and each later round hashes the previous digest followed by the password. Size 32 takes two
  // rounds, giving key = D1 || D2, and size 16 takes one; resize drops any excess of the last
  // 16-byte step.
  while (key.size() < size) {
    in.clear();
    if (!first) in.assign(prev.begin(), prev.end());
    in.insert(in.end(), password.begin(), password.end());
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), prev.data(), &n, EVP_md5(), nullptr);
    key.insert(key.end(), prev.begin(), prev.end());
    first = false;
  }
  Wipe(prev.data(), prev.size());
  key.resize(size);
  return key;
}

// HKDF with SHA-1 over the stream's salt and the info string ss-subkey gives a subkey as long as
// the master key; any failed step yields an empty result, which callers check.
KeyBytes ssSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  KeyBytes out(key.size());
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  static const char kInfo[] = "ss-subkey";
  size_t len = out.size();
  bool ok = pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo), sizeof kInfo - 1) > 0 &&
            EVP_PKEY_derive(pctx, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) out.clear();
  return out;
}

// Little-endian counter: the lowest byte is incremented first, with a carry into the next only
// when a byte wraps to zero, so {0xFF, 0x00, ...} becomes {0x00, 0x01, ...}.
void Aead::advance() {
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

namespace {

// AES-GCM and ChaCha20-Poly1305 through one reusable EVP context. Each
// direction of a connection has its own Aead and only ever seals or only
// ever opens, so the context for the other use is never made. The key is
// kept, so that a resting Aead can make its context again.
class EvpAead final : public Aead {
 public:
  EvpAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key) : Aead(12), cipher_(cipher), keyLen_(key.size()) {
    // Keys longer than the 32-byte store leave ok_ false, and Make then refuses the object.
    ok_ = key.size() <= key_.size();
    if (ok_) std::copy(key.begin(), key.end(), key_.begin());
  }
  // Freeing a context also cleanses its key schedule.
  ~EvpAead() override {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  bool ok() const { return ok_; }

  // Only the context is freed; key_ and the nonce stay, so use() can build the context again for
  // the same direction.
  void rest() override {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) override {
    size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    if (!sealTo(plain, out.data() + at)) out.resize(at);
  }

  bool sealTo(std::span<const uint8_t> plain, uint8_t* out) override {
    if (!use(true)) return false;
    int n = 0, fin = 0;
    // A null cipher and key keep what use() set, so only the nonce changes per chunk; the tag goes
    // right after the ciphertext.
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data());
    EVP_EncryptUpdate(ctx_, out, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx_, out + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size());
    advance();
    return true;
  }

  bool open(std::span<const uint8_t> sealed, uint8_t* plain) override {
    if (sealed.size() < kTagSize || !use(false)) return false;
    size_t clen = sealed.size() - kTagSize;
    int n = 0, fin = 0;
    uint8_t tag[kTagSize];
    std::copy(sealed.end() - kTagSize, sealed.end(), tag);
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data()) <= 0) return false;
    if (EVP_DecryptUpdate(ctx_, plain, &n, sealed.data(), static_cast<int>(clen)) <= 0) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) <= 0) return false;
    // This step checks the tag set just before; on any failure the nonce is not advanced.
    if (EVP_DecryptFinal_ex(ctx_, plain + n, &fin) <= 0) return false;
    advance();
    return true;
  }

 private:
  // Makes the context on first use, for sealing or for opening.
  bool use(bool sealing) {
    // The first use fixes the direction, so asking for the other one fails, even after rest.
    if (used_ && sealing != sealing_) return false;
    if (ctx_) return true;
    if (!ok_) return false;
    ctx_ = EVP_CIPHER_CTX_new();
    used_ = true;
    sealing_ = sealing;
    bool good = ctx_ && (sealing ? EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nullptr)
                                 : EVP_DecryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nullptr)) > 0;
    if (!good) ok_ = false;
    return good;
  }

  const EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<uint8_t, 32> key_{};
  size_t keyLen_;
  bool used_ = false;
  bool sealing_ = false;
  bool ok_ = false;
};

class XChaChaAead final : public Aead {
 public:
  explicit XChaChaAead(std::span<const uint8_t> key) : Aead(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    std::copy(key.begin(), key.end(), key_.begin());
  }
  ~XChaChaAead() override { sodium_memzero(key_.data(), key_.size()); }

  void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& out) override {
    size_t at = out.size();
    out.resize(at + plain.size() + kTagSize);
    if (!sealTo(plain, out.data() + at)) out.resize(at);
  }

  bool sealTo(std::span<const uint8_t> plain, uint8_t* out) override {
    unsigned long long clen = 0;
    // Combined mode writes the ciphertext followed by the tag, the same layout the EVP class
    // produces.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce_.data(), key_.data());
    advance();
    return true;
  }

  bool open(std::span<const uint8_t> sealed, uint8_t* plain) override {
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &plen, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                   nonce_.data(), key_.data()) != 0) {
      return false;
    }
    advance();
    return true;
  }

 private:
  std::array<uint8_t, 32> key_{};
};

}  // namespace

Result<std::unique_ptr<Aead>> Aead::Make(AeadKind kind, std::span<const uint8_t> key) {
  switch (kind) {
    case AeadKind::kAesGcm: {
      // The key length selects the variant: 16 bytes for AES-128, 32 for AES-256, and any other
      // length is refused.
      const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 32 ? EVP_aes_256_gcm() : nullptr;
      if (!c) return Error::New("shadowsocks: bad key size");
      auto a = std::make_unique<EvpAead>(c, key);
      if (!a->ok()) return Error::New("shadowsocks: cipher setup failed");
      return std::unique_ptr<Aead>(std::move(a));
    }
    case AeadKind::kChaChaPoly: {
      if (key.size() != 32) return Error::New("shadowsocks: bad key size");
      auto a = std::make_unique<EvpAead>(EVP_chacha20_poly1305(), key);
      if (!a->ok()) return Error::New("shadowsocks: cipher setup failed");
      return std::unique_ptr<Aead>(std::move(a));
    }
    case AeadKind::kXChaChaPoly:
      if (key.size() != 32) return Error::New("shadowsocks: bad key size");
      if (sodium_init() < 0) return Error::New("shadowsocks: cipher setup failed");
      return std::unique_ptr<Aead>(std::make_unique<XChaChaAead>(key));
  }
  return Error::New("shadowsocks: bad cipher");
}

}  // namespace sb::wire::ss
