/*
 * Builds ClientHello messages from a ClientHelloSpec and per-hello inputs, and holds the random
 * source they draw from. The source is a process-wide atomic function pointer that tests can swap;
 * RandomBelow and DrawGrease draw through it and report a failing source as kRandom. BuildHello
 * writes the fixed header, then each spec extension in order through PutExtension, which puts
 * drawn GREASE values in place of kGrease placeholders and may leave an extension out. It then
 * appends the cookie, padding and the pre-shared key extension last, and finally fills in the
 * handshake length.
 */
#include "wire/tls/hello.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "core/format.h"

namespace sb::wire::tls {


namespace {
std::atomic<RandomSource> gRandom{&SystemRandom};
}  // namespace

bool HelloRandom(std::span<uint8_t> out) {
  // An empty span succeeds without calling the source.
  if (out.empty()) return true;
  return gRandom.load(std::memory_order_acquire)(out);
}

RandomSource SetHelloRandomForTest(RandomSource src) {
  // A null source restores the system one; the previous source is returned so a test can put it
  // back.
  return gRandom.exchange(src ? src : &SystemRandom, std::memory_order_acq_rel);
}

Result<uint32_t> RandomBelow(uint32_t n) {
  // Zero and one have a single result, 0, and draw nothing.
  if (n <= 1) return uint32_t(0);
  // Rejection sampling keeps every value equally likely; each draw is
  // rejected with probability below 1/2, so 64 draws practically never run out.
  const uint32_t limit = uint32_t((uint64_t(1) << 32) / n * n - 1);
  // limit is the largest multiple of n not above 2^32, minus one: n = 3 gives 4294967294, so only
  // 4294967295 is redrawn; n = 4 gives 0xffffffff and every draw is kept.
  for (int i = 0; i < 64; i++) {
    uint8_t b[4];
    if (!HelloRandom(b)) return tlserrs::kRandom;
    // Big-endian assembly of the four random bytes.
    uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (v <= limit) return v % n;
  }
  return tlserrs::kRandom;
}

Extension* ClientHelloSpec::find(ExtKind k) {
  for (auto& e : extensions)
    if (e.kind == k) return &e;
  return nullptr;
}
const Extension* ClientHelloSpec::find(ExtKind k) const {
  // The const overload reuses the mutable search; nothing is written through the cast.
  return const_cast<ClientHelloSpec*>(this)->find(k);
}

Result<std::array<uint16_t, 8>> DrawGrease() {
  uint8_t r[8];
  if (!HelloRandom(r)) return tlserrs::kRandom;
  std::array<uint16_t, 8> g;
  for (int i = 0; i < 8; i++) {
    // Keeps the random high nibble, forces the low nibble and repeats the byte in both halves: a
    // draw of 0x35 gives 0x3a3a.
    uint8_t b = uint8_t((r[i] & 0xf0) | 0x0a);
    g[i] = uint16_t(b << 8 | b);
  }
  if (g[3] == g[2]) g[3] ^= 0x1010;  // the two GREASE extensions must differ
  return g;
}

std::array<uint16_t, 8> NewGrease() {
  auto g = DrawGrease();
  // A failed draw is not reported here and yields an all-zero array; callers that need the error
  // use DrawGrease.
  return g ? *g : std::array<uint16_t, 8>{};
}

std::vector<uint16_t> KeyShareGroups(const ClientHelloSpec& spec) {
  std::vector<uint16_t> out;
  if (auto* e = spec.find(ExtKind::kKeyShare))
    for (uint16_t g : e->list16)
      if (g != kGrease) out.push_back(g);
  return out;
}

namespace {

bool IsIPLiteral(const std::string& s) {
  // A name that parses as IPv4 or IPv6 gets no server_name extension.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Swaps the kGrease placeholder for the drawn value; other values pass through.
uint16_t G(uint16_t v, uint16_t grease) { return v == kGrease ? grease : v; }

bool UsesGrease(const ClientHelloSpec& spec) {
  auto has = [](const std::vector<uint16_t>& l) { return std::find(l.begin(), l.end(), kGrease) != l.end(); };
  if (has(spec.cipherSuites)) return true;
  for (auto& e : spec.extensions) {
    if (e.kind == ExtKind::kGrease) return true;
    // The ECH GREASE list holds KDF and AEAD pairs, not placeholders, so it is not scanned.
    if (e.kind != ExtKind::kECHGrease && has(e.list16)) return true;
  }
  return false;
}

bool GreaseUsable(const std::array<uint16_t, 8>& g) {
  // Slots 0 through 6 must all hold GREASE values and the two GREASE extension types must differ;
  // slot 7 is not checked.
  for (size_t i = 0; i < 7; i++)
    if (!IsGrease(g[i])) return false;
  return g[2] != g[3];
}

// An X25519 public value made the way a real key's is: a fresh private
// scalar from the hello's random source, multiplied out by libcrypto. Random
// bytes would not do: about half of them are no point of the curve, and half
// have the top bit set, which no encoded public value has.
Result<std::array<uint8_t, 32>> FreshX25519Public() {
  std::array<uint8_t, 32> priv;
  if (!HelloRandom(priv)) return tlserrs::kRandom;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  // The private scalar is wiped once libcrypto holds the key, and the key is freed before the
  // export result is checked.
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!k) return Error::New("tls: X25519 key generation failed");
  std::array<uint8_t, 32> pub;
  size_t n = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &n) == 1 && n == pub.size();
  EVP_PKEY_free(k);
  if (!ok) return Error::New("tls: X25519 key export failed");
  return pub;
}

// The body of an outer ECH extension that no server can open: what a browser
// sends when it has no ECH configuration for the name. Every field is its own
// draw: the suite, the config id, the key behind `enc`, the payload length
// (Chrome's: 128, 160, 192 or 224 bytes plus the AEAD tag) and the payload.
Error PutECHGrease(Bytes& b, const Extension& e) {
  size_t pairs = e.list16.size() / 2;
  uint16_t kdf = 1, aead = 1;
  // list16 holds KDF/AEAD pairs and one pair is picked uniformly; an odd trailing value is
  // ignored, and with no pairs 1 and 1 are sent.
  if (pairs) {
    auto pick = RandomBelow(uint32_t(pairs));
    if (!pick) return pick.error();
    kdf = e.list16[2 * *pick];
    aead = e.list16[2 * *pick + 1];
  }
  uint8_t configID;
  if (!HelloRandom(std::span(&configID, 1))) return tlserrs::kRandom;
  auto enc = FreshX25519Public();
  if (!enc) return enc.error();
  size_t payload = e.number;
  // A nonzero e.number fixes the payload length; otherwise steps 0 to 3 give 128 to 224, e.g. step
  // 2 gives 192, then 208 with the tag.
  if (!payload) {
    auto step = RandomBelow(4);
    if (!step) return step.error();
    payload = 128 + 32 * *step;
  }
  payload += 16;  // AEAD tag
  Bytes body(payload);
  if (!HelloRandom(body)) return tlserrs::kRandom;
  // Field order: outer type, KDF, AEAD, config id, enc with a two-byte length, payload with a
  // two-byte length.
  PutU8(b, 0);  // outer
  PutU16(b, kdf);
  PutU16(b, aead);
  PutU8(b, configID);
  PutU16(b, uint16_t(enc->size()));
  PutBytes(b, *enc);
  PutU16(b, uint16_t(payload));
  PutBytes(b, body);
  return {};
}

void PutList16(Bytes& b, const std::vector<uint16_t>& l, uint16_t grease) {
  for (uint16_t v : l) PutU16(b, G(v, grease));
}

void PutProtos(Bytes& b, const std::vector<std::string>& protos) {
  LenPrefix l(b, 2);
  for (auto& p : protos) {
    // Each protocol name takes a one-byte length inside the list's two-byte length.
    PutU8(b, uint8_t(p.size()));
    PutText(b, p);
  }
}

// Writes one extension (type + body). Returns false when it is to be left out.
Result<bool> PutExtension(Bytes& b, const Extension& e, const HelloInputs& in, int& greaseExtSeen) {
  auto head = [&](uint16_t type) { PutU16(b, type); };
  switch (e.kind) {
    case ExtKind::kGrease: {
      // The first GREASE extension takes type grease[2] with an empty body, and each later one
      // takes grease[3] with a single zero byte.
      head(in.grease[greaseExtSeen == 0 ? 2 : 3]);
      LenPrefix l(b, 2);
      if (greaseExtSeen++ > 0) PutU8(b, 0);
      return true;
    }
    case ExtKind::kServerName: {
      // Left out for an empty name or an IP literal; the single entry is name type 0 (host_name)
      // followed by the name.
      if (in.serverName.empty() || IsIPLiteral(in.serverName)) return false;
      head(ext::kServerName);
      LenPrefix l(b, 2);
      LenPrefix list(b, 2);
      PutU8(b, 0);
      PutU16(b, uint16_t(in.serverName.size()));
      PutText(b, in.serverName);
      return true;
    }
    case ExtKind::kEMS:
      head(ext::kExtendedMasterSecret);
      PutU16(b, 0);
      return true;
    case ExtKind::kRenegInfo:
      head(ext::kRenegotiationInfo);
      // A one-byte body holding an empty renegotiated_connection, as in an initial handshake.
      PutU16(b, 1);
      PutU8(b, 0);
      return true;
    case ExtKind::kGroups: {
      head(ext::kSupportedGroups);
      LenPrefix l(b, 2);
      LenPrefix list(b, 2);
      PutList16(b, e.list16, in.grease[1]);
      return true;
    }
    case ExtKind::kPointFormats: {
      head(ext::kECPointFormats);
      LenPrefix l(b, 2);
      LenPrefix list(b, 1);
      PutBytes(b, e.data);
      return true;
    }
    case ExtKind::kSessionTicket:
      head(ext::kSessionTicket);
      PutU16(b, 0);
      return true;
    case ExtKind::kALPN: {
      if (e.protos.empty()) return false;
      head(ext::kALPN);
      LenPrefix l(b, 2);
      PutProtos(b, e.protos);
      return true;
    }
    case ExtKind::kStatusRequest: {
      head(ext::kStatusRequest);
      LenPrefix l(b, 2);
      PutU8(b, 1);  // OCSP
      // An empty responder id list and empty request extensions.
      PutU16(b, 0);
      PutU16(b, 0);
      return true;
    }
    case ExtKind::kSigAlgs:
    case ExtKind::kDelegatedCreds: {
      // Both lists take the GREASE value in slot 5.
      head(e.kind == ExtKind::kSigAlgs ? ext::kSignatureAlgorithms : ext::kDelegatedCredentials);
      LenPrefix l(b, 2);
      LenPrefix list(b, 2);
      PutList16(b, e.list16, in.grease[5]);
      return true;
    }
    case ExtKind::kSCT:
      head(ext::kSCT);
      PutU16(b, 0);
      return true;
    case ExtKind::kKeyShare: {
      head(ext::kKeyShare);
      LenPrefix l(b, 2);
      LenPrefix list(b, 2);
      for (uint16_t g : e.list16) {
        // A GREASE entry takes slot 1, the same value as the groups list, with a one-byte zero
        // key.
        if (g == kGrease) {
          PutU16(b, in.grease[1]);
          PutU16(b, 1);
          PutU8(b, 0);
          continue;
        }
        // Every real group needs a key made beforehand; a missing one is an error that BuildHello
        // returns unchanged.
        if (!in.keys) return Error::New("tls: no key shares to send");
        auto it = in.keys->find(g);
        if (it == in.keys->end()) return Errorf("tls: no key share made for group %d", g);
        PutU16(b, g);
        PutU16(b, uint16_t(it->second.publicBytes().size()));
        PutBytes(b, it->second.publicBytes());
      }
      return true;
    }
    case ExtKind::kPSKModes: {
      head(ext::kPSKModes);
      LenPrefix l(b, 2);
      LenPrefix list(b, 1);
      PutBytes(b, e.data);
      return true;
    }
    case ExtKind::kVersions: {
      head(ext::kSupportedVersions);
      LenPrefix l(b, 2);
      LenPrefix list(b, 1);
      PutList16(b, e.list16, in.grease[4]);
      return true;
    }
    case ExtKind::kCompressCert: {
      head(ext::kCompressCertificate);
      LenPrefix l(b, 2);
      LenPrefix list(b, 1);
      PutList16(b, e.list16, in.grease[0]);
      return true;
    }
    case ExtKind::kALPS: {
      // Uses the type stored in the extension, with the protocol list as its body.
      head(e.type);
      LenPrefix l(b, 2);
      PutProtos(b, e.protos);
      return true;
    }
    case ExtKind::kRecordSizeLimit:
      head(ext::kRecordSizeLimit);
      // A fixed two-byte body holding e.number.
      PutU16(b, 2);
      PutU16(b, e.number);
      return true;
    case ExtKind::kECHGrease: {
      head(ext::kECH);
      LenPrefix l(b, 2);
      if (Error err = PutECHGrease(b, e)) return err;
      return true;
    }
    case ExtKind::kPadding:
    case ExtKind::kPreSharedKey:
      return false;  // placed by BuildHello
    case ExtKind::kGeneric: {
      // Written verbatim: the stored type and raw body.
      head(e.type);
      LenPrefix l(b, 2);
      PutBytes(b, e.data);
      return true;
    }
  }
  // Reached by no listed kind; anything else is left out.
  return false;
}

}  // namespace

Result<BuiltHello> BuildHello(const ClientHelloSpec& spec, const HelloInputs& in) {
  // A spec with placeholders needs a full, usable GREASE draw, otherwise nothing is built and
  // kRandom is returned.
  if (UsesGrease(spec) && !GreaseUsable(in.grease)) return tlserrs::kRandom;
  BuiltHello out;
  Bytes& m = out.msg;
  m.reserve(2048);
  PutU8(m, 1);  // client_hello
  // Length placeholder, filled in at the end.
  PutU24(m, 0);
  // The legacy version field is capped at TLS 1.2.
  PutU16(m, spec.versMax >= kVersionTLS12 ? kVersionTLS12 : spec.versMax);
  PutBytes(m, in.random);
  PutU8(m, uint8_t(in.sessionID.size()));
  PutBytes(m, in.sessionID);
  {
    LenPrefix l(m, 2);
    PutList16(m, spec.cipherSuites, in.grease[0]);
  }
  PutU8(m, uint8_t(spec.compression.size()));
  PutBytes(m, spec.compression);

  Bytes exts;
  int greaseSeen = 0;
  bool wantPadding = false;
  bool wantPSK = false;
  for (auto& e : spec.extensions) {
    if (e.kind == ExtKind::kPadding) wantPadding = true;
    // The PSK extension is placed only when the spec lists it and identities were supplied; the
    // last such entry decides.
    if (e.kind == ExtKind::kPreSharedKey) wantPSK = !in.pskIdentities.empty();
    if (e.kind == ExtKind::kALPN && !e.protos.empty()) out.hasALPN = true;
    size_t at = exts.size();
    auto put = PutExtension(exts, e, in, greaseSeen);
    if (!put) return put.error();
    // A left-out extension is cut back to where it began, so no partial bytes remain.
    if (!*put) exts.resize(at);
  }
  // The cookie, when given, follows all of the spec's extensions rather than taking a place in
  // their order.
  if (!in.cookie.empty()) {
    PutU16(exts, ext::kCookie);
    LenPrefix l(exts, 2);
    LenPrefix c(exts, 2);
    PutBytes(exts, in.cookie);
  }
  // Type and length, the encoded identities, the binders list length, one binder length byte and
  // the binder: 150 bytes of identities and a 32-byte binder give 4 + 150 + 2 + 1 + 32 = 189.
  size_t pskLen = wantPSK ? 4 + in.pskIdentities.size() + 2 + 1 + in.pskBinderLen : 0;
  if (wantPadding) {
    // BoringSSL's rule: a hello between 256 and 511 bytes is padded to 512
    // (some middleboxes hang on those sizes).
    size_t unpadded = m.size() + 2 + exts.size() + pskLen;
    // unpadded includes the handshake header and the extensions length field: 400 gives pad 112,
    // which is 108 after the 4-byte header and reaches 512; 509 gives pad 3, too small for a
    // header, so 1 byte and 514 in all.
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t pad = 0x200 - unpadded;
      pad = pad >= 5 ? pad - 4 : 1;
      PutU16(exts, ext::kPadding);
      PutU16(exts, uint16_t(pad));
      exts.resize(exts.size() + pad, 0);
    }
  }
  // The PSK extension counts toward the two-byte extensions length even though it is written after
  // the others.
  if (exts.size() + pskLen > 0xffff) return Error::New("tls: client hello extensions too long");
  PutU16(m, uint16_t(exts.size() + pskLen));
  PutBytes(m, exts);
  // The pre-shared key extension goes last with a zero-filled binder; binderAt records where the
  // binders list starts so the binder can be overwritten once computed.
  if (wantPSK) {
    PutU16(m, ext::kPreSharedKey);
    PutU16(m, uint16_t(pskLen - 4));
    PutBytes(m, in.pskIdentities);
    out.binderAt = m.size();
    PutU16(m, uint16_t(1 + in.pskBinderLen));
    PutU8(m, uint8_t(in.pskBinderLen));
    m.resize(m.size() + in.pskBinderLen, 0);
  }
  size_t body = m.size() - 4;
  // The body length excludes the 4-byte header and is stored big-endian in bytes 1 to 3.
  m[1] = uint8_t(body >> 16);
  m[2] = uint8_t(body >> 8);
  m[3] = uint8_t(body);
  return out;
}

}  // namespace sb::wire::tls
