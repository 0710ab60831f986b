#include "wire/tls/presets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>

namespace sb::wire::tls {
namespace {

// Trust-anchor identifiers in relative-OID form, as a current Chromium sends
// them: 8 of 5 bytes under one arc, 9 of 8 bytes under a second, 11 of 4
// bytes under a third.
constexpr const char* kTrustAnchorsHex =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f"
    "0582df1302120582df1302130582df13021408839a648c9b2d010708839a648c"
    "9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08"
    "839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b"
    "2d011304d679090104d679090404d679090504d679090604d679090704d67909"
    "0804d679090a04d679090b04d679090c04d679090d04d679090f";

Bytes DecodeTrustAnchors() {
  Bytes b;
  const char* why = nullptr;
  if (!FromHex(kTrustAnchorsHex, b)) {
    why = "encoding/hex: invalid byte or odd length";
  } else if (b.size() < 2 || size_t(b[0] << 8 | b[1]) != b.size() - 2) {
    why = "list length does not match";
  }
  if (why) {
    std::fprintf(stderr, "wire: bad trust-anchors literal: %s\n", why);
    std::abort();
  }
  return b;
}
const Bytes kTrustAnchorsValue = DecodeTrustAnchors();  // decoded once, at start

// Short constructors for the preset tables below.
Extension E(ExtKind k) { return Extension{k}; }
Extension L(ExtKind k, std::vector<uint16_t> l) {
  Extension e{k};
  e.list16 = std::move(l);
  return e;
}
Extension D(ExtKind k, Bytes d) {
  Extension e{k};
  e.data = std::move(d);
  return e;
}
Extension ALPN(std::vector<std::string> p) {
  Extension e{ExtKind::kALPN};
  e.protos = std::move(p);
  return e;
}
Extension ALPS(uint16_t type, std::vector<std::string> p) {
  Extension e{ExtKind::kALPS, type};
  e.protos = std::move(p);
  return e;
}
Extension Num(ExtKind k, uint16_t n) {
  Extension e{k};
  e.number = n;
  return e;
}
Extension Generic(uint16_t type, Bytes d = {}) {
  Extension e{ExtKind::kGeneric, type};
  e.data = std::move(d);
  return e;
}
Extension ECH(std::vector<uint16_t> suites, uint16_t payload) {
  Extension e{ExtKind::kECHGrease};
  e.list16 = std::move(suites);
  e.number = payload;
  return e;
}

using namespace group;

const std::vector<uint16_t> kChromeSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

// Chrome 120 to 133 share one layout; they differ in groups, key shares,
// the ALPS code point and padding.
Result<ClientHelloSpec> ChromeLike(std::vector<uint16_t> groups, std::vector<uint16_t> shares, uint16_t alps,
                                   bool ech, bool padding, bool shuffle) {
  ClientHelloSpec s;
  s.cipherSuites = kChromeSuites;
  s.extensions = {
      E(ExtKind::kGrease),
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kRenegInfo),
      L(ExtKind::kGroups, std::move(groups)),
      D(ExtKind::kPointFormats, {0}),
      E(ExtKind::kSessionTicket),
      ALPN({"h2", "http/1.1"}),
      E(ExtKind::kStatusRequest),
      L(ExtKind::kSigAlgs, kChromeSigAlgs),
      E(ExtKind::kSCT),
      L(ExtKind::kKeyShare, std::move(shares)),
      D(ExtKind::kPSKModes, {1}),
      L(ExtKind::kVersions, {kGrease, kVersionTLS13, kVersionTLS12}),
      L(ExtKind::kCompressCert, {2}),
      ALPS(alps, {"h2"}),
  };
  if (ech) s.extensions.push_back(ECH({1, 1}, 0));
  s.extensions.push_back(E(ExtKind::kGrease));
  if (padding) s.extensions.push_back(E(ExtKind::kPadding));
  if (shuffle) {
    if (Error e = ShuffleChromeExtensions(s.extensions)) return e;
  }
  return s;
}

ClientHelloSpec Firefox120() {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                    0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kRenegInfo),
      L(ExtKind::kGroups, {kX25519, kP256, kP384, kP521, kFFDHE2048, kFFDHE3072}),
      D(ExtKind::kPointFormats, {0}),
      E(ExtKind::kSessionTicket),
      ALPN({"h2", "http/1.1"}),
      E(ExtKind::kStatusRequest),
      L(ExtKind::kDelegatedCreds, {0x0403, 0x0503, 0x0603, 0x0203}),
      L(ExtKind::kKeyShare, {kX25519, kP256}),
      L(ExtKind::kVersions, {kVersionTLS13, kVersionTLS12}),
      L(ExtKind::kSigAlgs, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
      D(ExtKind::kPSKModes, {1}),
      Num(ExtKind::kRecordSizeLimit, 0x4001),
      ECH({1, 1, 1, 3}, 0),
  };
  return s;
}

// Apple's stacks (iOS 14, Safari 16) send one signature algorithm twice; the
// duplicate is part of the real shape.
ClientHelloSpec Apple(bool safari16) {
  ClientHelloSpec s;
  s.cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8};
  if (!safari16) {
    for (uint16_t c : {0xc024, 0xc023}) s.cipherSuites.push_back(c);
  }
  for (uint16_t c : {0xc00a, 0xc009}) s.cipherSuites.push_back(c);
  if (!safari16) {
    for (uint16_t c : {0xc028, 0xc027}) s.cipherSuites.push_back(c);
  }
  for (uint16_t c : {0xc014, 0xc013, 0x009d, 0x009c}) s.cipherSuites.push_back(c);
  if (!safari16) {
    for (uint16_t c : {0x003d, 0x003c}) s.cipherSuites.push_back(c);
  }
  for (uint16_t c : {0x0035, 0x002f, 0xc008, 0xc012, 0x000a}) s.cipherSuites.push_back(c);
  std::vector<uint16_t> sig = {0x0403, 0x0804, 0x0401, 0x0503};
  if (!safari16) sig.push_back(0x0203);
  for (uint16_t v : {0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}) sig.push_back(v);
  s.extensions = {
      E(ExtKind::kGrease),
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kRenegInfo),
      L(ExtKind::kGroups, {kGrease, kX25519, kP256, kP384, kP521}),
      D(ExtKind::kPointFormats, {0}),
      ALPN({"h2", "http/1.1"}),
      E(ExtKind::kStatusRequest),
      L(ExtKind::kSigAlgs, sig),
      E(ExtKind::kSCT),
      L(ExtKind::kKeyShare, {kGrease, kX25519}),
      D(ExtKind::kPSKModes, {1}),
      L(ExtKind::kVersions, {kGrease, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10}),
  };
  if (safari16) s.extensions.push_back(L(ExtKind::kCompressCert, {1}));
  s.extensions.push_back(E(ExtKind::kGrease));
  s.extensions.push_back(E(ExtKind::kPadding));
  s.versMin = kVersionTLS10;
  return s;
}

ClientHelloSpec Safari26() {
  ClientHelloSpec s;
  s.cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                    0xcca8,  0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f};
  s.extensions = {
      E(ExtKind::kGrease),
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kRenegInfo),
      L(ExtKind::kGroups, {kGrease, kX25519MLKEM768, kX25519, kP256, kP384, kP521}),
      D(ExtKind::kPointFormats, {0}),
      ALPN({"h2", "http/1.1"}),
      E(ExtKind::kStatusRequest),
      L(ExtKind::kSigAlgs, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601}),
      E(ExtKind::kSCT),
      L(ExtKind::kKeyShare, {kGrease, kX25519MLKEM768, kX25519}),
      D(ExtKind::kPSKModes, {1}),
      L(ExtKind::kVersions, {kGrease, kVersionTLS13, kVersionTLS12}),
      L(ExtKind::kCompressCert, {1}),
      E(ExtKind::kGrease),
  };
  return s;
}

ClientHelloSpec Android11() {
  ClientHelloSpec s;
  s.cipherSuites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                    0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kRenegInfo),
      L(ExtKind::kGroups, {kX25519, kP256, kP384}),
      D(ExtKind::kPointFormats, {0}),
      E(ExtKind::kStatusRequest),
      L(ExtKind::kSigAlgs, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
      L(ExtKind::kKeyShare, {kX25519}),
      D(ExtKind::kPSKModes, {1}),
      L(ExtKind::kVersions, {kVersionTLS13, kVersionTLS12}),
      E(ExtKind::kPadding),
  };
  return s;
}

// 360 Browser 7.5 is an old Chromium: TLS 1.2 only, NPN-era ALPN and Channel ID.
ClientHelloSpec Browser360() {
  ClientHelloSpec s;
  s.versMax = kVersionTLS12;
  s.cipherSuites = {kGrease, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xcc14,
                    0xcc13,  0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  s.extensions = {
      E(ExtKind::kGrease),
      E(ExtKind::kRenegInfo),
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kSessionTicket),
      L(ExtKind::kSigAlgs, {0x0601, 0x0603, 0x0501, 0x0503, 0x0401, 0x0403, 0x0301, 0x0303, 0x0201, 0x0203}),
      E(ExtKind::kStatusRequest),
      E(ExtKind::kSCT),
      ALPN({"h2", "spdy/3.1", "http/1.1"}),
      Generic(ext::kChannelID),
      D(ExtKind::kPointFormats, {0}),
      L(ExtKind::kGroups, {kGrease, kX25519, kP256, kP384}),
      E(ExtKind::kGrease),
      E(ExtKind::kPadding),
  };
  return s;
}

Result<ClientHelloSpec> QQ11() {
  return ChromeLike({kGrease, kX25519, kP256, kP384}, {kGrease, kX25519}, ext::kALPSOld, false, true, false);
}

// The randomized shapes: drawn from a seed, so one process keeps one shape.
// TLS 1.3 is always the highest version and P-256 never the first key share.
ClientHelloSpec Randomized(uint64_t seed, bool withALPN) {
  std::mt19937_64 r(seed);
  auto coin = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; };
  ClientHelloSpec s;
  bool grease = coin(0.5);
  if (grease) s.cipherSuites.push_back(kGrease);
  std::vector<uint16_t> s13 = {0x1301, 0x1302, 0x1303};
  std::shuffle(s13.begin(), s13.end(), r);
  std::vector<uint16_t> s12;
  for (uint16_t c : {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035})
    if (coin(0.6)) s12.push_back(c);
  if (s12.empty()) s12.push_back(0xc02f);
  std::shuffle(s12.begin(), s12.end(), r);
  for (auto c : s13) s.cipherSuites.push_back(c);
  for (auto c : s12) s.cipherSuites.push_back(c);

  std::vector<uint16_t> groups, shares;
  if (grease) {
    groups.push_back(kGrease);
    shares.push_back(kGrease);
  }
  bool pq = coin(0.4);
  if (pq) groups.push_back(kX25519MLKEM768);
  groups.push_back(kX25519);
  groups.push_back(kP256);
  if (coin(0.5)) groups.push_back(kP384);
  shares.push_back(pq ? kX25519MLKEM768 : kX25519);
  if (coin(0.3)) shares.push_back(kP256);  // never first

  std::vector<uint16_t> sig = {0x0403, 0x0804, 0x0401};
  for (uint16_t a : {0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807, 0x0201})
    if (coin(0.6)) sig.push_back(a);

  std::vector<Extension> mid = {E(ExtKind::kServerName), L(ExtKind::kGroups, groups), D(ExtKind::kPointFormats, {0}),
                                L(ExtKind::kSigAlgs, sig), L(ExtKind::kKeyShare, shares),
                                D(ExtKind::kPSKModes, {1}),
                                L(ExtKind::kVersions, grease ? std::vector<uint16_t>{kGrease, kVersionTLS13, kVersionTLS12}
                                                             : std::vector<uint16_t>{kVersionTLS13, kVersionTLS12})};
  if (coin(0.8)) mid.push_back(E(ExtKind::kEMS));
  if (coin(0.8)) mid.push_back(E(ExtKind::kRenegInfo));
  if (coin(0.5)) mid.push_back(E(ExtKind::kSessionTicket));
  if (coin(0.5)) mid.push_back(E(ExtKind::kStatusRequest));
  if (coin(0.5)) mid.push_back(E(ExtKind::kSCT));
  if (coin(0.4)) mid.push_back(L(ExtKind::kCompressCert, {uint16_t(1 + r() % 3)}));
  if (withALPN) mid.push_back(ALPN(coin(0.5) ? std::vector<std::string>{"h2", "http/1.1"}
                                             : std::vector<std::string>{"http/1.1"}));
  std::shuffle(mid.begin(), mid.end(), r);
  if (grease) s.extensions.push_back(E(ExtKind::kGrease));
  for (auto& e : mid) s.extensions.push_back(std::move(e));
  if (grease) s.extensions.push_back(E(ExtKind::kGrease));
  if (coin(0.5)) s.extensions.push_back(E(ExtKind::kPadding));
  return s;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

struct RandomPicks {
  HelloID random, randomized, randomizedNoALPN;
};
std::mutex gPicksMu;
std::optional<RandomPicks> gPicks;  // under gPicksMu

// The once-per-process pick and seeds, made on first use. When the random
// source fails nothing is picked (and nothing made up): a later call tries again.
std::optional<RandomPicks> Picks() {
  std::lock_guard lock(gPicksMu);
  if (gPicks) return gPicks;
  static const HelloID choices[] = {preset::kChrome120, preset::kChrome131, preset::kFirefox120,
                                    preset::kIOS14,     preset::kSafari16,  preset::kEdge106};
  auto pick = RandomBelow(uint32_t(std::size(choices)));
  uint64_t seeds[2];
  if (!pick || !HelloRandom(std::span(reinterpret_cast<uint8_t*>(seeds), sizeof seeds))) return std::nullopt;
  gPicks = RandomPicks{choices[*pick], HelloID{preset::kRandomizedALPN, seeds[0] | 1},
                       HelloID{preset::kRandomizedNoALPN, seeds[1] | 1}};
  return gPicks;
}

}  // namespace

const Bytes& TrustAnchors() { return kTrustAnchorsValue; }

Result<uint16_t> randomGREASESigAlg() {
  uint8_t b;
  if (!HelloRandom(std::span(&b, 1))) return tlserrs::kRandom;
  uint16_t r = b & 0x0f;
  return uint16_t(r * 4096 + r * 16 + 0x0a0a);
}

Error ShuffleChromeExtensions(std::vector<Extension>& exts) {
  std::vector<size_t> slots;
  for (size_t i = 0; i < exts.size(); i++) {
    auto k = exts[i].kind;
    if (k == ExtKind::kGrease || k == ExtKind::kPadding || k == ExtKind::kPreSharedKey) continue;
    slots.push_back(i);
  }
  // Fisher-Yates over the movable places, every draw from the hello's random
  // source; on a failure the list is left as it was.
  std::vector<size_t> order(slots.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  for (size_t i = order.size(); i > 1; i--) {
    auto j = RandomBelow(uint32_t(i));
    if (!j) return j.error();
    std::swap(order[i - 1], order[*j]);
  }
  std::vector<Extension> moved;
  moved.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); i++) moved.push_back(std::move(exts[slots[order[i]]]));
  for (size_t i = 0; i < slots.size(); i++) exts[slots[i]] = std::move(moved[i]);
  return {};
}

void ForgetRandomPicksForTest() {
  std::lock_guard lock(gPicksMu);
  gPicks.reset();
}

HelloID clientHello(std::string_view name) {
  std::string n = Lower(name);
  if (n == "random" || n == "randomized" || n == "randomizednoalpn") {
    auto picks = Picks();
    if (!picks) {
      // Without a seed the randomized names fall back to Chrome 133; "random"
      // has nothing to fall back to and fails when its hello is built.
      return n == "random" ? preset::kRandomUnavailable : preset::kChrome133;
    }
    if (n == "random") return picks->random;
    return n == "randomized" ? picks->randomized : picks->randomizedNoALPN;
  }
  static const std::pair<const char*, const HelloID*> table[] = {
      {"safari", &preset::kSafari26},        {"ios", &preset::kIOS14},
      {"android", &preset::kAndroid11},      {"360", &preset::k360},
      {"qq", &preset::kQQ},                  {"hellochrome_120", &preset::kChrome120},
      {"hellochrome_131", &preset::kChrome131}, {"hellofirefox_120", &preset::kFirefox120},
      {"helloios_14", &preset::kIOS14},      {"hellosafari_16_0", &preset::kSafari16},
      {"helloedge_106", &preset::kEdge106},
  };
  for (auto& [k, id] : table)
    if (n == k) return *id;
  return preset::kChrome133;
}

Result<ClientHelloSpec> SpecFor(const HelloID& id) {
  using namespace group;
  if (id == preset::kChrome133)
    return ChromeLike({kGrease, kX25519MLKEM768, kX25519, kP256, kP384}, {kGrease, kX25519MLKEM768, kX25519},
                      ext::kALPS, true, false, true);
  if (id == preset::kChrome131)
    return ChromeLike({kGrease, kX25519MLKEM768, kX25519, kP256, kP384}, {kGrease, kX25519MLKEM768, kX25519},
                      ext::kALPSOld, true, false, true);
  if (id == preset::kChrome120)
    return ChromeLike({kGrease, kX25519, kP256, kP384}, {kGrease, kX25519}, ext::kALPSOld, true, true, true);
  if (id == preset::kEdge106)
    return ChromeLike({kGrease, kX25519, kP256, kP384}, {kGrease, kX25519}, ext::kALPSOld, false, true, false);
  if (id == preset::kFirefox120) return Firefox120();
  if (id == preset::kIOS14) return Apple(false);
  if (id == preset::kSafari16) return Apple(true);
  if (id == preset::kSafari26) return Safari26();
  if (id == preset::kAndroid11) return Android11();
  if (id == preset::k360) return Browser360();
  if (id == preset::kQQ) return QQ11();
  if (id.name == preset::kRandomizedALPN) return Randomized(id.seed, true);
  if (id.name == preset::kRandomizedNoALPN) return Randomized(id.seed, false);
  if (id == preset::kRandomUnavailable) return tlserrs::kRandom;
  return Error::New("tls: unknown client hello preset " + id.name);
}

Result<ClientHelloSpec> chromiumSpec(bool withTrustAnchors) {
  auto base = SpecFor(preset::kChrome133);
  if (!base) return base.error();
  ClientHelloSpec s = std::move(*base);
  if (auto* sig = s.find(ExtKind::kSigAlgs)) {
    auto grease = randomGREASESigAlg();
    if (!grease) return grease.error();
    std::vector<uint16_t> l = {*grease, 0x0904, 0x0905, 0x0906};
    l.insert(l.end(), sig->list16.begin(), sig->list16.end());
    sig->list16 = std::move(l);
  }
  if (withTrustAnchors) {
    Extension ta{ExtKind::kGeneric, ext::kTrustAnchors};
    ta.data = TrustAnchors();
    auto at = s.extensions.end();
    if (!s.extensions.empty() && s.extensions.back().kind == ExtKind::kGrease) --at;
    s.extensions.insert(at, std::move(ta));
  }
  if (Error e = ShuffleChromeExtensions(s.extensions)) return e;
  return s;
}

ClientHelloSpec firefoxAutoSpec() {
  ClientHelloSpec s;
  s.versMin = kVersionTLS12;
  s.versMax = kVersionTLS13;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                    0xc030, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {
      E(ExtKind::kServerName),
      E(ExtKind::kEMS),
      E(ExtKind::kRenegInfo),
      L(ExtKind::kGroups, {kX25519MLKEM768, kX25519, kP256, kP384, kP521}),
      D(ExtKind::kPointFormats, {0}),
      E(ExtKind::kSessionTicket),
      ALPN({"h2", "http/1.1"}),
      E(ExtKind::kStatusRequest),
      L(ExtKind::kDelegatedCreds, {0x0403, 0x0503, 0x0603, 0x0203}),
      E(ExtKind::kSCT),
      L(ExtKind::kKeyShare, {kX25519MLKEM768, kX25519, kP256}),
      L(ExtKind::kVersions, {kVersionTLS13, kVersionTLS12}),
      L(ExtKind::kSigAlgs, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
      D(ExtKind::kPSKModes, {1}),
      Num(ExtKind::kRecordSizeLimit, 16385),
      L(ExtKind::kCompressCert, {1, 2, 3}),
      ECH({1, 1, 1, 3}, 224),
  };
  return s;
}

}  // namespace sb::wire::tls
