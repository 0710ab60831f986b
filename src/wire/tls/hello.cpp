#include "wire/tls/hello.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include "core/format.h"

namespace sb::wire::tls {

Extension* ClientHelloSpec::find(ExtKind k) {
  for (auto& e : extensions)
    if (e.kind == k) return &e;
  return nullptr;
}
const Extension* ClientHelloSpec::find(ExtKind k) const {
  return const_cast<ClientHelloSpec*>(this)->find(k);
}

std::array<uint16_t, 8> NewGrease() {
  uint8_t r[8];
  RAND_bytes(r, sizeof r);
  std::array<uint16_t, 8> g;
  for (int i = 0; i < 8; i++) {
    uint8_t b = uint8_t((r[i] & 0xf0) | 0x0a);
    g[i] = uint16_t(b << 8 | b);
  }
  if (g[3] == g[2]) g[3] ^= 0x1010;  // the two GREASE extensions must differ
  return g;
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
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

uint16_t G(uint16_t v, uint16_t grease) { return v == kGrease ? grease : v; }

void PutList16(Bytes& b, const std::vector<uint16_t>& l, uint16_t grease) {
  for (uint16_t v : l) PutU16(b, G(v, grease));
}

void PutProtos(Bytes& b, const std::vector<std::string>& protos) {
  LenPrefix l(b, 2);
  for (auto& p : protos) {
    PutU8(b, uint8_t(p.size()));
    PutText(b, p);
  }
}

// Writes one extension (type + body). Returns false when it is to be left out.
Result<bool> PutExtension(Bytes& b, const Extension& e, const HelloInputs& in, int& greaseExtSeen) {
  auto head = [&](uint16_t type) { PutU16(b, type); };
  switch (e.kind) {
    case ExtKind::kGrease: {
      head(in.grease[greaseExtSeen == 0 ? 2 : 3]);
      LenPrefix l(b, 2);
      if (greaseExtSeen++ > 0) PutU8(b, 0);
      return true;
    }
    case ExtKind::kServerName: {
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
      PutU16(b, 0);
      PutU16(b, 0);
      return true;
    }
    case ExtKind::kSigAlgs:
    case ExtKind::kDelegatedCreds: {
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
        if (g == kGrease) {
          PutU16(b, in.grease[1]);
          PutU16(b, 1);
          PutU8(b, 0);
          continue;
        }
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
      head(e.type);
      LenPrefix l(b, 2);
      PutProtos(b, e.protos);
      return true;
    }
    case ExtKind::kRecordSizeLimit:
      head(ext::kRecordSizeLimit);
      PutU16(b, 2);
      PutU16(b, e.number);
      return true;
    case ExtKind::kECHGrease: {
      // An outer ECH extension that no server can open: what a browser sends
      // when it has no ECH configuration for the name.
      head(ext::kECH);
      LenPrefix l(b, 2);
      uint8_t r[2 + 32 + 256];
      RAND_bytes(r, sizeof r);
      size_t pairs = e.list16.size() / 2;
      size_t pick = pairs ? r[0] % pairs : 0;
      uint16_t kdf = pairs ? e.list16[2 * pick] : 1, aead = pairs ? e.list16[2 * pick + 1] : 1;
      size_t payload = e.number ? e.number : size_t(128 + 32 * (r[1] % 4));
      payload += 16;  // AEAD tag
      PutU8(b, 0);    // outer
      PutU16(b, kdf);
      PutU16(b, aead);
      PutU8(b, r[1]);  // config id
      PutU16(b, 32);
      PutBytes(b, ByteView(r + 2, 32));
      PutU16(b, uint16_t(payload));
      Bytes body(payload);
      RAND_bytes(body.data(), int(body.size()));
      PutBytes(b, body);
      return true;
    }
    case ExtKind::kPadding:
    case ExtKind::kPreSharedKey:
      return false;  // placed by BuildHello
    case ExtKind::kGeneric: {
      head(e.type);
      LenPrefix l(b, 2);
      PutBytes(b, e.data);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<BuiltHello> BuildHello(const ClientHelloSpec& spec, const HelloInputs& in) {
  BuiltHello out;
  Bytes& m = out.msg;
  m.reserve(2048);
  PutU8(m, 1);  // client_hello
  PutU24(m, 0);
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
    if (e.kind == ExtKind::kPreSharedKey) wantPSK = !in.pskIdentities.empty();
    if (e.kind == ExtKind::kALPN && !e.protos.empty()) out.hasALPN = true;
    size_t at = exts.size();
    auto put = PutExtension(exts, e, in, greaseSeen);
    if (!put) return put.error();
    if (!*put) exts.resize(at);
  }
  if (!in.cookie.empty()) {
    PutU16(exts, ext::kCookie);
    LenPrefix l(exts, 2);
    LenPrefix c(exts, 2);
    PutBytes(exts, in.cookie);
  }
  size_t pskLen = wantPSK ? 4 + in.pskIdentities.size() + 2 + 1 + in.pskBinderLen : 0;
  if (wantPadding) {
    // BoringSSL's rule: a hello between 256 and 511 bytes is padded to 512
    // (some middleboxes hang on those sizes).
    size_t unpadded = m.size() + 2 + exts.size() + pskLen;
    if (unpadded > 0xff && unpadded < 0x200) {
      size_t pad = 0x200 - unpadded;
      pad = pad >= 5 ? pad - 4 : 1;
      PutU16(exts, ext::kPadding);
      PutU16(exts, uint16_t(pad));
      exts.resize(exts.size() + pad, 0);
    }
  }
  if (exts.size() + pskLen > 0xffff) return Error::New("tls: client hello extensions too long");
  PutU16(m, uint16_t(exts.size() + pskLen));
  PutBytes(m, exts);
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
  m[1] = uint8_t(body >> 16);
  m[2] = uint8_t(body >> 8);
  m[3] = uint8_t(body);
  return out;
}

}  // namespace sb::wire::tls
