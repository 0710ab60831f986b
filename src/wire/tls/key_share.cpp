/*
 * Makes client key shares and computes the shared secret with the server's share. It uses OpenSSL
 * EVP keys for X25519 and P-256, and the local ML-KEM-768 code for the hybrid. Generate fills in
 * the private key and the key_exchange bytes. Agree later takes the server's bytes for the same
 * group and goes through Derive for the elliptic-curve parts. The hybrid keeps its X25519 key in
 * ec_ and its decapsulation key in mlkem_.
 */
#include "wire/tls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "core/format.h"

namespace sb::wire::tls {

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

bool GroupSupported(uint16_t g) {
  return g == group::kX25519 || g == group::kP256 || g == group::kX25519MLKEM768;
}

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first EVP_PKEY_derive call only reports the output size and the second writes the secret;
// out is resized again because the written length may be smaller. An all-zero result, which X25519
// gives for a low-order peer point, is refused.
Result<Secret> Derive(EVP_PKEY* ours, EVP_PKEY* peer) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ours, nullptr);
  size_t n = 0;
  Secret out;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
            EVP_PKEY_derive(c, nullptr, &n) == 1;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  if (!ok) return Error::New("tls: key agreement failed");
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (!any) return Error::New("tls: key agreement gave the zero secret");
  return out;
}

Result<Secret> AgreeX25519(EVP_PKEY* ours, ByteView peer) {
  if (peer.size() != 32) return Error::New("tls: bad X25519 key share length");
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  if (!p) return Error::New("tls: bad X25519 key share");
  return Derive(ours, p.get());
}

}  // namespace

Result<Secret> X25519(ByteView priv, ByteView peer) {
  if (priv.size() != 32) return Error::New("tls: bad X25519 private key");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32));
  if (!k) return Error::New("tls: bad X25519 private key");
  return AgreeX25519(k.get(), peer);
}

// The X25519 private key and the ML-KEM seeds come from random, so a fixed source makes the share
// reproducible. A P-256 key is drawn by OpenSSL and ignores random.
Result<KeyShare> KeyShare::Generate(uint16_t g, const RandomFn& random) {
  KeyShare ks;
  ks.group_ = g;
  if (g == group::kX25519 || g == group::kX25519MLKEM768) {
    Secret priv(32);
    if (!FillRandom(random, priv)) return Error::Wrap("tls: X25519 key generation failed", tlserrs::kRandom);
    ks.ec_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    if (!ks.ec_) return Error::New("tls: X25519 key generation failed");
    uint8_t pub[32];
    size_t n = 32;
    if (EVP_PKEY_get_raw_public_key(ks.ec_.get(), pub, &n) != 1) return Error::New("tls: X25519 key export failed");
    if (g == group::kX25519MLKEM768) {
      // The first 32 bytes are d and the last 32 are z, in the order KeyGenDeterministic takes
      // them.
      Secret seeds(64);  // d and z
      if (!FillRandom(random, seeds)) return Error::Wrap("tls: ML-KEM key generation failed", tlserrs::kRandom);
      auto ek = std::make_unique<mlkem::EncapKey>();
      ks.mlkem_ = std::shared_ptr<mlkem::DecapKey>(new mlkem::DecapKey, [](mlkem::DecapKey* k) {
        Wipe(k->data(), k->size());
        delete k;
      });
      mlkem::KeyGenDeterministic(std::span<const uint8_t, 32>(seeds.data(), 32),
                                 std::span<const uint8_t, 32>(seeds.data() + 32, 32), *ek, *ks.mlkem_);
      // The hybrid's key_exchange is the ML-KEM encapsulation key followed by the 32-byte X25519
      // public key.
      ks.pub_.assign(ek->begin(), ek->end());
    }
    ks.pub_.insert(ks.pub_.end(), pub, pub + 32);
    return ks;
  }
  if (g == group::kP256) {
    ks.ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!ks.ec_) return Error::New("tls: P-256 key generation failed");
    uint8_t* buf = nullptr;
    // This is the encoded point that Agree expects back in the same form from the server: 65 bytes
    // starting with 0x04.
    size_t n = EVP_PKEY_get1_encoded_public_key(ks.ec_.get(), &buf);
    if (n == 0) return Error::New("tls: P-256 key export failed");
    ks.pub_.assign(buf, buf + n);
    OPENSSL_free(buf);
    return ks;
  }
  return Errorf("tls: unsupported key share group %d", g);
}

std::optional<std::array<uint8_t, 32>> KeyShare::x25519Private() const {
  if (group_ != group::kX25519 && group_ != group::kX25519MLKEM768) return std::nullopt;
  std::array<uint8_t, 32> out;
  size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(ec_.get(), out.data(), &n) != 1) return std::nullopt;
  return out;
}

Result<Secret> KeyShare::Agree(ByteView peer) const {
  switch (group_) {
    case group::kX25519:
      return AgreeX25519(ec_.get(), peer);
    case group::kX25519MLKEM768: {
      // The server's share is the ML-KEM ciphertext followed by its 32-byte X25519 key. The result
      // is the 32-byte ML-KEM secret followed by the 32-byte X25519 secret. Decaps reports no
      // error: a ciphertext that does not check yields an unrelated rejection key.
      if (peer.size() != mlkem::kCiphertextSize + 32) return Error::New("tls: bad X25519MLKEM768 key share length");
      mlkem::Ciphertext ct;
      std::copy(peer.begin(), peer.begin() + mlkem::kCiphertextSize, ct.begin());
      mlkem::Shared k;
      mlkem::Decaps(*mlkem_, ct, k);
      Secret out;
      out.reserve(k.size() + 32);
      out.assign(k.begin(), k.end());
      Wipe(k.data(), k.size());
      auto x = AgreeX25519(ec_.get(), peer.subspan(mlkem::kCiphertextSize));
      if (!x) return x.error();
      out.insert(out.end(), x->begin(), x->end());
      return out;
    }
    case group::kP256: {
      // Only the 65-byte uncompressed point is accepted. Copying the parameters gives the empty
      // key the P-256 group before the point is set.
      if (peer.size() != 65 || peer[0] != 4) return Error::New("tls: bad P-256 key share");
      Pkey p(EVP_PKEY_new());
      if (!p || EVP_PKEY_copy_parameters(p.get(), ec_.get()) != 1 ||
          EVP_PKEY_set1_encoded_public_key(p.get(), peer.data(), peer.size()) != 1)
        return Error::New("tls: bad P-256 key share");
      return Derive(ec_.get(), p.get());
    }
  }
  // Reached by a default-constructed share (group 0), since Generate returns shares only for the
  // three groups above.
  return Errorf("tls: unsupported key share group %d", group_);
}

}  // namespace sb::wire::tls
