// The ClientHello shapes, read back field by field.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

#include "wire/tls/engine.h"
#include "wire/tls/hello_parse.h"
#include "wire/tls/presets.h"
#include "wire/tls/shape.h"

namespace sb::wire::tls {
namespace {

using V = std::vector<uint16_t>;

// Result of one build: the hello parsed back into fields, its raw byte length, and the engine kept
// alive so tests can read its key shares or rewrite its session id afterwards.
struct Built {
  ParsedHello h;
  size_t size = 0;
  std::unique_ptr<Engine> engine;
};

// Builds the hello for a spec and parses it back. Failures are recorded with EXPECT rather than
// ASSERT, so a failed parse leaves h default-constructed while size still holds the raw length.
// The cache, when given, reaches the engine through the config.
Built Build(ClientHelloSpec spec, const std::string& sni = "example.com", std::shared_ptr<SessionCache> cache = {}) {
  Config cfg;
  cfg.serverName = sni;
  cfg.sessionCache = cache;
  Built b;
  b.engine = std::make_unique<Engine>(cfg, std::move(spec));
  Error e = b.engine->BuildHello();
  EXPECT_TRUE(e.ok()) << e.message();
  b.size = b.engine->helloBytes().size();
  auto p = ParseClientHello(b.engine->helloBytes());
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (p.ok()) b.h = std::move(*p);
  return b;
}

// Resolves a fingerprint name to a spec and builds it. ShapeFor's second argument is true only
// when a session cache is passed. The server name is always "example.com", the same name the
// pre-shared-key test stores its session under.
Built BuildFP(const std::string& fp, std::shared_ptr<SessionCache> cache = {}) {
  auto spec = ShapeFor(fp, cache != nullptr);
  EXPECT_TRUE(spec.ok());
  return Build(std::move(*spec), "example.com", cache);
}

// Takes the list by value and returns it without GREASE entries, so comparisons don't depend on
// the per-hello GREASE draws.
V NoGrease(V v) {
  std::erase_if(v, IsGrease);
  return v;
}

// Each casing of "chrome" and the empty name expect the trust-anchors extension, and both casings
// of "edge" expect it absent. Every other field checked below must be the same for all six names.
TEST(Shapes, ChromiumWithAndWithoutTrustAnchors) {
  struct Row {
    const char* fp;
    bool anchors;
  };
  for (Row r : {Row{"chrome", true}, Row{"Chrome", true}, Row{"CHROME", true}, Row{"", true}, Row{"EDGE", false},
                Row{"edge", false}}) {
    Built b = BuildFP(r.fp);
    const Bytes* ta = b.h.ext(ext::kTrustAnchors);
    EXPECT_EQ(ta != nullptr, r.anchors) << r.fp;
    if (ta) {
      EXPECT_EQ(*ta, TrustAnchors());
    }
    V sig = b.h.sigAlgs();
    // At least 12 entries: one GREASE value first, then the three and the eight fixed values
    // compared below.
    ASSERT_GE(sig.size(), 12u);
    EXPECT_TRUE(IsGrease(sig[0])) << std::hex << sig[0];
    EXPECT_EQ(V(sig.begin() + 1, sig.begin() + 4), (V{0x0904, 0x0905, 0x0906}));
    EXPECT_EQ(V(sig.begin() + 4, sig.end()), (V{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
    // Chrome 133 underneath.
    EXPECT_EQ(NoGrease(b.h.suites), (V{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                        0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035}));
    EXPECT_TRUE(IsGrease(b.h.suites[0]));
    // The first group is compared with itself, so any value there is accepted; only the four named
    // groups after it are pinned.
    EXPECT_EQ(b.h.groups(), (V{b.h.groups()[0], group::kX25519MLKEM768, group::kX25519, group::kP256, group::kP384}));
    EXPECT_EQ(NoGrease(b.h.keyShareGroups()), (V{group::kX25519MLKEM768, group::kX25519}));
    EXPECT_EQ(NoGrease(b.h.versions()), (V{kVersionTLS13, kVersionTLS12}));
    EXPECT_EQ(b.h.certCompression(), (V{2}));
    EXPECT_EQ(b.h.alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_NE(b.h.ext(ext::kALPS), nullptr);
    EXPECT_NE(b.h.ext(ext::kECH), nullptr);
    EXPECT_EQ(b.h.compression, Bytes{0});
    EXPECT_EQ(b.h.sessionID.size(), 32u);
    // GREASE first and last.
    EXPECT_TRUE(IsGrease(b.h.extensions.front().first));
    EXPECT_TRUE(IsGrease(b.h.extensions.back().first));
    // The trailing GREASE extension carries a one-byte zero body, and its type must differ from
    // the leading GREASE type.
    EXPECT_EQ(b.h.extensions.back().second, Bytes{0});
    EXPECT_NE(b.h.extensions.front().first, b.h.extensions.back().first);
  }
}

// Twenty builds of "chrome": each build's sorted extension types must equal the first build's,
// while more than 10 distinct orders must appear. The order is permuted but the set never changes.
TEST(Shapes, ChromePermutationChangesOrderButNotContent) {
  std::set<V> orders;
  std::set<uint16_t> sigGrease;
  V sortedFirst;
  for (int i = 0; i < 20; i++) {
    Built b = BuildFP("chrome");
    V types = NoGrease(b.h.extensionTypes());
    orders.insert(types);
    // Collects the GREASE value at position 0 of the signature list; more than one distinct value
    // over 20 builds shows it is drawn per hello.
    sigGrease.insert(b.h.sigAlgs()[0]);
    std::sort(types.begin(), types.end());
    if (i == 0) sortedFirst = types;
    EXPECT_EQ(types, sortedFirst);
  }
  EXPECT_GT(orders.size(), 10u);
  EXPECT_GT(sigGrease.size(), 1u) << "a fresh GREASE signature value per hello";
}

// "firefox" has no GREASE and no shuffling, so suites, extension order, groups, shares and
// signature algorithms are compared exactly, in both casings.
TEST(Shapes, FirefoxIsFixed) {
  for (const char* fp : {"firefox", "Firefox"}) {
    Built b = BuildFP(fp);
    EXPECT_EQ(b.h.suites, (V{0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc013, 0xc014,
                             0x009c, 0x009d, 0x002f, 0x0035}));
    EXPECT_EQ(b.h.extensionTypes(), (V{0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 18, 51, 43, 13, 45, 28, 27, 0xfe0d}));
    EXPECT_EQ(b.h.groups(), (V{0x11ec, 0x1d, 0x17, 0x18, 0x19}));
    EXPECT_EQ(b.h.keyShareGroups(), (V{0x11ec, 0x1d, 0x17}));
    EXPECT_EQ(b.h.versions(), (V{kVersionTLS13, kVersionTLS12}));
    EXPECT_EQ(b.h.sigAlgs(), (V{0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}));
    EXPECT_EQ(b.h.certCompression(), (V{1, 2, 3}));
    EXPECT_EQ(*b.h.ext(ext::kRecordSizeLimit), (Bytes{0x40, 0x01}));
    EXPECT_EQ(*b.h.ext(ext::kRenegotiationInfo), Bytes{0});
    EXPECT_EQ(*b.h.ext(ext::kPSKModes), (Bytes{1, 1}));
    EXPECT_EQ(*b.h.ext(ext::kDelegatedCredentials), (Bytes{0, 8, 4, 3, 5, 3, 6, 3, 2, 3}));
    const Bytes& ech = *b.h.ext(ext::kECH);
    // Outer ECH body size traced through ParseECH: 1 type byte, 4 for KDF and AEAD, 1 config id,
    // 2-byte length plus 32 enc bytes, 2-byte length plus a 224-byte payload and 16-byte tag, 282
    // bytes in all.
    EXPECT_EQ(ech.size(), 1 + 4 + 1 + 2 + 32 + 2 + 224 + 16u);
  }
}

// Lookup ignores case and accepts short names and "hello…_version" forms. Names it doesn't
// recognise, such as "netscape" or the unknown version "chrome_999", resolve to kChrome133.
TEST(Shapes, PresetNames) {
  struct Row {
    const char* name;
    HelloID want;
  };
  for (Row r : {Row{"safari", preset::kSafari26}, Row{"Safari", preset::kSafari26}, Row{"ios", preset::kIOS14},
                Row{"android", preset::kAndroid11}, Row{"360", preset::k360}, Row{"qq", preset::kQQ},
                Row{"hellochrome_120", preset::kChrome120}, Row{"HelloChrome_131", preset::kChrome131},
                Row{"hellofirefox_120", preset::kFirefox120}, Row{"helloios_14", preset::kIOS14},
                Row{"hellosafari_16_0", preset::kSafari16}, Row{"helloedge_106", preset::kEdge106},
                Row{"netscape", preset::kChrome133}, Row{"chrome_999", preset::kChrome133}}) {
    EXPECT_EQ(clientHello(r.name), r.want) << r.name;
  }
  // Every preset builds into a well-formed hello.
  for (const char* n : {"safari", "ios", "android", "360", "qq", "hellochrome_120", "hellochrome_131",
                        "hellofirefox_120", "hellosafari_16_0", "helloedge_106", "x", "random", "randomized",
                        "randomizednoalpn"}) {
    // Each name, including "x" and the random kinds, must give a spec that builds and parses back
    // with a non-empty suite list.
    Built b = BuildFP(n);
    EXPECT_FALSE(b.h.suites.empty()) << n;
  }
}

// "random" is resolved once and cached, so two calls in different casings return the same HelloID,
// which must be one of six listed presets. "randomized" likewise keeps one nonzero seed, so two
// builds of it share their suites.
TEST(Shapes, RandomIsPickedOncePerProcess) {
  HelloID a = clientHello("random"), b = clientHello("RANDOM");
  EXPECT_EQ(a, b);
  std::set<std::string> allowed = {"Chrome-120", "Chrome-131", "Firefox-120", "iOS-14", "Safari-16.0", "Edge-106"};
  EXPECT_TRUE(allowed.count(a.name)) << a.name;
  EXPECT_EQ(clientHello("randomized"), clientHello("randomized"));
  EXPECT_NE(clientHello("randomized").seed, 0u);
  // The same seeded shape each time in one process.
  EXPECT_EQ(NoGrease(BuildFP("randomized").h.suites), NoGrease(BuildFP("randomized").h.suites));
}

// Seeds 1 through 300 for both randomized kinds, 600 builds. Each must put TLS 1.3 first among
// versions and must not lead its key shares with P-256. ALPN is present exactly when the kind is
// kRandomizedALPN.
TEST(Shapes, RandomizedRules) {
  for (uint64_t seed = 1; seed <= 300; seed++) {
    for (const char* kind : {preset::kRandomizedALPN, preset::kRandomizedNoALPN}) {
      auto spec = SpecFor(HelloID{kind, seed});
      ASSERT_TRUE(spec.ok());
      Built b = Build(std::move(*spec));
      EXPECT_EQ(NoGrease(b.h.versions())[0], kVersionTLS13) << seed;
      EXPECT_NE(NoGrease(b.h.keyShareGroups())[0], group::kP256) << seed;
      EXPECT_EQ(b.h.ext(ext::kALPN) != nullptr, std::string(kind) == preset::kRandomizedALPN) << seed;
    }
  }
}

TEST(Shapes, PaddingToFiveHundredTwelve) {
  // Shapes without post-quantum shares or ECH land between 256 and 511
  // bytes before padding; the BoringSSL rule pads them to 512.
  for (const HelloID& id : {preset::kEdge106, preset::kIOS14, preset::kSafari16}) {
    for (const char* sni : {"a.example", "example.com", "a-much-longer-host-name.example.org"}) {
      auto spec = SpecFor(id);
      Built b = Build(std::move(*spec), sni);
      EXPECT_EQ(b.size, 512u) << id.name << " " << sni;
      EXPECT_NE(b.h.ext(ext::kPadding), nullptr);
    }
  }
  // The "chrome" shape is over 1500 bytes, above the range the padding rule covers, so it must
  // carry no padding extension.
  Built big = BuildFP("chrome");
  EXPECT_GT(big.size, 1500u);
  EXPECT_EQ(big.h.ext(ext::kPadding), nullptr);
}

TEST(Shapes, PreSharedKeyOnlyWithASession) {
  auto cache = std::make_shared<SessionCache>();
  for (const char* fp : {"chrome", "firefox", "safari"}) {
    Built none = BuildFP(fp, cache);
    EXPECT_EQ(none.h.ext(ext::kPreSharedKey), nullptr) << fp;
  }
  // The session is stored under the key of a config whose server name is "example.com", the name
  // BuildFP uses, so later builds with this cache find it.
  Session s;
  s.suite = 0x1301;
  s.ticket = Bytes(100, 7);
  s.psk = Secret(32, 1);
  s.lifetimeSec = 3600;
  s.received = std::chrono::system_clock::now();
  Config named;
  named.serverName = "example.com";
  cache->Put(SessionKey(named), s);
  for (const char* fp : {"chrome", "firefox"}) {
    Built b = BuildFP(fp, cache);
    // Once a session is cached, the pre-shared-key extension must be the very last extension of
    // the hello.
    EXPECT_EQ(b.h.extensions.back().first, ext::kPreSharedKey) << fp;
  }
  // The same cache gives "safari" no pre-shared key.
  Built preset = BuildFP("safari", cache);
  EXPECT_EQ(preset.h.ext(ext::kPreSharedKey), nullptr) << "presets are used unchanged";
}

// ForceHTTP11 must leave the ALPN list as exactly "http/1.1". This holds for each shape here,
// including "randomizednoalpn", which starts with no ALPN.
TEST(Shapes, ForceHTTP11) {
  for (const char* fp : {"chrome", "firefox", "randomizednoalpn", "android"}) {
    auto spec = ShapeFor(fp, true);
    ASSERT_TRUE(spec.ok());
    ForceHTTP11(*spec);
    Built b = Build(std::move(*spec));
    EXPECT_EQ(b.h.alpn(), std::vector<std::string>{"http/1.1"}) << fp;
  }
}

// "firefox" makes three key shares. The hybrid's public share is 1184 + 32 bytes, X25519's is 32
// and P-256's is 65. Only shares with an X25519 part expose an X25519 private key.
TEST(Shapes, KeySharesAndSessionID) {
  Built b = BuildFP("firefox");
  auto& keys = b.engine->keyShares();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.at(group::kX25519MLKEM768).publicBytes().size(), 1184u + 32);
  EXPECT_EQ(keys.at(group::kX25519).publicBytes().size(), 32u);
  EXPECT_EQ(keys.at(group::kP256).publicBytes().size(), 65u);
  EXPECT_TRUE(keys.at(group::kX25519MLKEM768).x25519Private().has_value());
  EXPECT_FALSE(keys.at(group::kP256).x25519Private().has_value());
  // The hybrid's X25519 half is the last 32 bytes of its share.
  auto priv = *keys.at(group::kX25519MLKEM768).x25519Private();
  const Bytes& pub = keys.at(group::kX25519MLKEM768).publicBytes();
  auto peer = KeyShare::Generate(group::kX25519);
  // Both sides must reach the same secret: our hybrid's X25519 private key with the peer's public
  // value, and the peer with the bytes from offset 1184 of our share. That shows the layout is
  // ML-KEM key then X25519.
  auto s1 = X25519(priv, peer->publicBytes());
  auto s2 = peer->Agree(ByteView(pub).subspan(1184));
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(*s1, *s2);

  // SetSessionID rewrites the built hello in place: a fresh parse yields the new id, and the same
  // 32 bytes sit at kSessionIDOffset in the raw bytes.
  Bytes id(32, 0xab);
  ASSERT_TRUE(b.engine->SetSessionID(id).ok());
  auto again = ParseClientHello(b.engine->helloBytes());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->sessionID, id);
  EXPECT_EQ(Bytes(b.engine->helloBytes().begin() + kSessionIDOffset,
                  b.engine->helloBytes().begin() + kSessionIDOffset + 32), id);
}

// Plays the server side of the hybrid. It encapsulates to the first 1184 bytes of the share,
// agrees X25519 with the rest, and replies with the ciphertext followed by its own X25519 public
// value.
TEST(Shapes, HybridKeyAgreementWithOurOwnEncapsulation) {
  auto ks = KeyShare::Generate(group::kX25519MLKEM768);
  ASSERT_TRUE(ks.ok());
  mlkem::EncapKey ek;
  std::copy(ks->publicBytes().begin(), ks->publicBytes().begin() + 1184, ek.begin());
  mlkem::Ciphertext ct;
  mlkem::Shared k;
  ASSERT_TRUE(mlkem::Encaps(ek, ct, k));
  auto server = KeyShare::Generate(group::kX25519);
  auto x = server->Agree(ByteView(ks->publicBytes()).subspan(1184));
  Bytes reply(ct.begin(), ct.end());
  PutBytes(reply, server->publicBytes());
  auto shared = ks->Agree(reply);
  ASSERT_TRUE(shared.ok());
  // The client's result must be the ML-KEM secret followed by the X25519 secret, in that order.
  Bytes want(k.begin(), k.end());
  PutBytes(want, *x);
  EXPECT_EQ(*shared, want);
  // A reply one byte short must be refused.
  EXPECT_FALSE(ks->Agree(ByteView(reply).subspan(1)).ok());
}

TEST(Shapes, GreaseAndTrustAnchorForms) {
  for (int i = 0; i < 64; i++) {
    auto g = randomGREASESigAlg();
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(IsGrease(*g));
  }
  const Bytes& ta = TrustAnchors();
  ASSERT_EQ(ta.size(), 186u);
  EXPECT_EQ(ta[0] << 8 | ta[1], 184);
  std::map<int, int> bySize;
  // Walks the trust-anchor list, where each entry is a length byte followed by that many bytes.
  // The expected counts give 11·5 + 8·6 + 9·9 = 184 bytes, matching the 2-byte prefix, which
  // brings the total to 186.
  for (size_t at = 2; at < ta.size(); at += 1 + ta[at]) bySize[ta[at]]++;
  EXPECT_EQ(bySize, (std::map<int, int>{{4, 11}, {5, 8}, {8, 9}}));
}

// The fields of an outer ECH GREASE extension.
struct ECHFields {
  // payloadLen equals payload.size() and includes the 16-byte tag.
  uint16_t kdf = 0, aead = 0;
  uint8_t configID = 0;
  Bytes enc;
  size_t payloadLen = 0;
  Bytes payload;
};

// Reads an outer ECH body: type byte, KDF, AEAD, config id, then enc and payload, each with a
// 2-byte length. Nothing may follow, and the type byte must be 0. Read failures are reported with
// EXPECT, leaving fields at their defaults.
ECHFields ParseECH(const Bytes& b) {
  ECHFields f;
  Reader r(b);
  // Starting at 1 makes a failed read of the type byte also fail the check that it is 0.
  uint8_t outer = 1;
  ByteView enc, payload;
  EXPECT_TRUE(r.U8(outer) && r.U16(f.kdf) && r.U16(f.aead) && r.U8(f.configID) && r.BlockBytes(2, enc) &&
              r.BlockBytes(2, payload) && r.Empty());
  EXPECT_EQ(outer, 0);
  f.enc.assign(enc.begin(), enc.end());
  f.payload.assign(payload.begin(), payload.end());
  f.payloadLen = payload.size();
  return f;
}

// True when the 32 bytes are the encoding of a point of Curve25519 itself
// (not of its twist) in canonical form, as every real X25519 public value is:
// the top bit clear, u below p, and u^3 + 486662 u^2 + u a square mod p.
bool IsCurve25519Point(const Bytes& enc) {
  // A wrong length or a set top bit is refused before any big-number work.
  if (enc.size() != 32 || (enc[31] & 0x80)) return false;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *u = BN_lebin2bn(enc.data(), 32, nullptr), *a = BN_new(), *t = BN_new(), *v = BN_new();
  // p = 2^255 − 19, made by setting bit 255 and subtracting 19.
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_set_word(a, 486662);
  // Canonical form needs u below p; u equal to or above p is refused even if v turns out square.
  bool ok = BN_cmp(u, p) < 0;
  // v = ((u + A) * u + 1) * u
  BN_mod_add(t, u, a, p, ctx);
  BN_mod_mul(t, t, u, p, ctx);
  BN_add_word(t, 1);
  BN_mod_mul(v, t, u, p, ctx);
  // The Kronecker symbol is 1 when v is a nonzero square mod p and 0 when v ≡ 0 (u = 0 gives v =
  // 0). Both are accepted; −1, a non-square, means a point of the twist.
  int k = BN_kronecker(v, p, ctx);
  ok = ok && (k == 0 || k == 1);
  BN_free(p), BN_free(u), BN_free(a), BN_free(t), BN_free(v);
  BN_CTX_free(ctx);
  return ok;
}

// 64 builds alternating "chrome" and "firefox". Each enc must be a canonical curve point, a fresh
// X25519 key must agree with it to a nonzero secret, and no enc may repeat.
TEST(ECHGrease, EncIsAFreshX25519PublicValue) {
  std::set<Bytes> seen;
  for (int i = 0; i < 64; i++) {
    Built b = BuildFP(i % 2 ? "chrome" : "firefox");
    const Bytes* ech = b.h.ext(ext::kECH);
    ASSERT_NE(ech, nullptr);
    ECHFields f = ParseECH(*ech);
    ASSERT_EQ(f.enc.size(), 32u);
    EXPECT_TRUE(IsCurve25519Point(f.enc)) << Hex(f.enc);
    // A fresh key agrees with it, and to something other than zero.
    auto peer = KeyShare::Generate(group::kX25519);
    ASSERT_TRUE(peer.ok());
    auto shared = peer->Agree(f.enc);
    ASSERT_TRUE(shared.ok()) << shared.error().message();
    EXPECT_NE(*shared, Bytes(32, 0));
    EXPECT_TRUE(seen.insert(f.enc).second) << "enc repeated";
  }
}

TEST(ECHGrease, ChromeFieldsAreIndependentDraws) {
  // Chrome's payload lengths: 128, 160, 192 or 224 bytes plus the 16-byte tag,
  // each equally likely; the config id is a byte of its own.
  constexpr int kN = 400;
  std::map<size_t, int> lengths;
  std::set<int> ids;
  int idLowMatches = 0, idHighMatches = 0;
  std::set<Bytes> payloads;
  for (int i = 0; i < kN; i++) {
    Built b = BuildFP("chrome");
    ECHFields f = ParseECH(*b.h.ext(ext::kECH));
    EXPECT_EQ(f.kdf, 1);
    EXPECT_EQ(f.aead, 1);
    lengths[f.payloadLen]++;
    ids.insert(f.configID);
    // Maps the total length to an index: 144→0, 176→1, 208→2, 240→3. The two counters compare that
    // index with the config id's low two bits and its top two bits.
    size_t step = (f.payloadLen - 144) / 32;
    idLowMatches += (f.configID % 4) == step;
    idHighMatches += (f.configID >> 6) == step;
    payloads.insert(f.payload);
  }
  // All four lengths must appear, each more than 50 times (kN/8) of 400, against about 100
  // expected.
  ASSERT_EQ(lengths.size(), 4u);
  for (auto [len, n] : lengths) {
    EXPECT_TRUE(len == 144 || len == 176 || len == 208 || len == 240) << len;
    EXPECT_GT(n, kN / 8) << "length " << len << " drawn too rarely";
  }
  // More than 150 distinct config ids among the 256 possible byte values.
  EXPECT_GT(ids.size(), 150u);
  // Independent draws agree by chance a quarter of the time (100 of 400, s.d. 9).
  EXPECT_LT(idLowMatches, kN / 2) << "payload length follows the config id";
  EXPECT_LT(idHighMatches, kN / 2) << "payload length follows the config id";
  // Every one of the 400 payloads must be distinct.
  EXPECT_EQ(payloads.size(), size_t(kN));
}

// A random source whose `failAt`-th call (counting from 0) fails, or every
// call from there on when `broken`; other calls hand out RAND_bytes. Counts its calls.
struct ScriptedRandom {
  // State is static because Draw is handed over as a plain function pointer. Each constructor
  // resets all three fields, so only the most recent instance's script is in force.
  static inline int calls = 0;
  static inline int failAt = -1;  // -1: none fails
  static inline bool broken = false;
  static bool Draw(std::span<uint8_t> out) {
    int n = calls++;
    // With failAt = -1 nothing fails, since broken also needs failAt >= 0. A failed draw
    // zero-fills its output before returning false.
    if (n == failAt || (broken && failAt >= 0 && n > failAt)) {
      std::fill(out.begin(), out.end(), 0);
      return false;
    }
    return RAND_bytes(out.data(), int(out.size())) == 1;
  }
  // Installs Draw and keeps the previous source; the destructor restores it, so the script lasts
  // exactly as long as the instance.
  explicit ScriptedRandom(int at, bool brokenFromThere = false) {
    calls = 0;
    failAt = at;
    broken = brokenFromThere;
    prev = SetHelloRandomForTest(&Draw);
  }
  ~ScriptedRandom() { SetHelloRandomForTest(prev); }
  RandomSource prev;
};

// Shape, engine and hello under a given source; the engine's own draws of
// random and session id are not ours to count.
Error BuildUnder(const std::string& fp, int failAt, int* used = nullptr) {
  // The source is installed before ShapeFor, so draws made while choosing the shape are counted
  // along with those of BuildHello.
  ScriptedRandom src(failAt);
  Error err;
  auto spec = ShapeFor(fp, false);
  if (!spec) {
    err = spec.error();
  } else {
    Config cfg;
    cfg.serverName = "example.com";
    Engine e(cfg, std::move(*spec));
    err = e.BuildHello();
  }
  if (used) *used = ScriptedRandom::calls;
  return err;
}

TEST(RandomSource, EveryFailedDrawFailsTheHello) {
  // Make draw N fail, N upward: every draw a hello makes is needed, and none
  // of them is replaced by zeros or a fallback.
  struct Row {
    const char* fp;
    int unused;  // a draw the shape has no use for (-1: none)
  };
  // The engine draws its GREASE set first; the Firefox shape has no GREASE.
  for (Row r : {Row{"chrome", -1}, Row{"edge", -1}, Row{"firefox", 0}, Row{"hellochrome_120", -1},
                Row{"safari", -1}, Row{"qq", -1}, Row{"360", -1}, Row{"ios", -1}}) {
    const char* fp = r.fp;
    int used = 0;
    // A run without failure first counts the draws. Then each index below that count fails in a
    // build of its own, which must end with a kRandom error except at the row's unused index.
    Error ok = BuildUnder(fp, -1, &used);
    ASSERT_TRUE(ok.ok()) << fp << ": " << ok.message();
    ASSERT_GT(used, 0) << fp;
    for (int n = 0; n < used; n++) {
      Error e = BuildUnder(fp, n);
      if (n == r.unused) {
        EXPECT_TRUE(e.ok()) << fp << ": " << e.message();
        continue;
      }
      EXPECT_TRUE(e.is(tlserrs::kRandom)) << fp << ", draw " << n << " failed: " << (e ? e.message() : "built");
    }
  }
}

// From draw 0 on, every draw fails. Each helper must report kRandom, NewGrease gives all zeros,
// and SpecFor for a preset that shuffles fails too.
TEST(RandomSource, HelpersReportFailure) {
  ScriptedRandom src(0, true);
  EXPECT_TRUE(randomGREASESigAlg().error().is(tlserrs::kRandom));
  EXPECT_TRUE(DrawGrease().error().is(tlserrs::kRandom));
  EXPECT_EQ(NewGrease(), (std::array<uint16_t, 8>{}));
  EXPECT_TRUE(RandomBelow(6).error().is(tlserrs::kRandom));
  auto spec = SpecFor(preset::kChrome120);
  EXPECT_TRUE(spec.error().is(tlserrs::kRandom));
  // A permutation that could not be drawn leaves the list as it was.
  std::vector<Extension> exts;
  for (ExtKind k : {ExtKind::kServerName, ExtKind::kEMS, ExtKind::kALPN, ExtKind::kSCT}) exts.emplace_back(k);
  EXPECT_TRUE(ShuffleChromeExtensions(exts).is(tlserrs::kRandom));
  // Both ends of the list are still where they started.
  EXPECT_EQ(exts[0].kind, ExtKind::kServerName);
  EXPECT_EQ(exts[3].kind, ExtKind::kSCT);
}

// The builder gets every key share the spec needs but default grease, and must refuse with
// kRandom. With drawn GREASE it succeeds. The Firefox auto spec builds even with empty grease,
// after any shares it lacks are added.
TEST(RandomSource, ZeroGreaseIsRefusedByTheBuilder) {
  auto spec = chromiumSpec(true);
  ASSERT_TRUE(spec.ok());
  std::map<uint16_t, KeyShare> keys;
  for (uint16_t g : KeyShareGroups(*spec)) keys.emplace(g, *KeyShare::Generate(g));
  HelloInputs in;
  in.serverName = "example.com";
  in.sessionID = Bytes(32, 1);
  in.keys = &keys;
  EXPECT_TRUE(BuildHello(*spec, in).error().is(tlserrs::kRandom));
  in.grease = *DrawGrease();
  EXPECT_TRUE(BuildHello(*spec, in).ok());
  // A shape without GREASE has no use for the values.
  auto ff = firefoxAutoSpec();
  for (uint16_t g : KeyShareGroups(ff))
    if (!keys.count(g)) keys.emplace(g, *KeyShare::Generate(g));
  in.grease = {};
  EXPECT_TRUE(BuildHello(ff, in).ok());
}

TEST(RandomSource, RandomPickWaitsForTheSource) {
  {
    // Every draw fails in this block. ForgetRandomPicksForTest drops any earlier pick, so "random"
    // must draw anew and yields kRandomUnavailable.
    ScriptedRandom src(0, true);
    ForgetRandomPicksForTest();
    EXPECT_EQ(clientHello("random"), preset::kRandomUnavailable);
    EXPECT_TRUE(ShapeFor("random", false).error().is(tlserrs::kRandom));
    // The randomized names fall back to Chrome 133 while no seed can be made.
    EXPECT_EQ(clientHello("randomized"), preset::kChrome133);
    EXPECT_EQ(clientHello("randomizednoalpn"), preset::kChrome133);
  }
  // Nothing was kept from the failed attempt: the next use picks.
  HelloID picked = clientHello("random");
  EXPECT_NE(picked, preset::kRandomUnavailable);
  EXPECT_EQ(clientHello("random"), picked);
  EXPECT_NE(clientHello("randomized").name, preset::kChrome133.name);
}

// An IP literal as server name must leave the server-name extension out.
TEST(Shapes, IPLiteralHasNoServerName) {
  auto spec = ShapeFor("chrome", false);
  Built b = Build(std::move(*spec), "127.0.0.1");
  EXPECT_EQ(b.h.ext(ext::kServerName), nullptr);
}

}  // namespace
}  // namespace sb::wire::tls
