// Named ClientHello shapes: the browser presets, the two randomized shapes,
// and the Chromium and Firefox shapes built field by field on top of them.
// Preset contents are facts about real browsers' hellos.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "wire/tls/hello.h"

namespace sb::wire::tls {

// A preset identifier: the browser and version, plus the seed of a
// randomized shape (zero for fixed presets).
struct HelloID {
  std::string name;
  uint64_t seed = 0;
  bool operator==(const HelloID&) const = default;
  std::string String() const { return name; }
};

namespace preset {
inline const HelloID kChrome120{"Chrome-120"};
inline const HelloID kChrome131{"Chrome-131"};
inline const HelloID kChrome133{"Chrome-133"};
inline const HelloID kEdge106{"Edge-106"};
inline const HelloID kFirefox120{"Firefox-120"};
inline const HelloID kIOS14{"iOS-14"};
inline const HelloID kSafari16{"Safari-16.0"};
inline const HelloID kSafari26{"Safari-26.3"};
inline const HelloID kAndroid11{"Android-11-OkHttp"};
inline const HelloID k360{"360Browser-7.5"};
inline const HelloID kQQ{"QQBrowser-11.1"};
// What "random" gives while no pick could be made (the random source failed):
// building its hello fails with tlserrs::kRandom.
inline const HelloID kRandomUnavailable{"Random-Unavailable"};
inline const char* const kRandomizedALPN = "Randomized-ALPN";
inline const char* const kRandomizedNoALPN = "Randomized-NoALPN";
}  // namespace preset

// The preset for a fingerprint name (lower-cased first); unknown names give
// Chrome 133. "random", "randomized" and "randomizednoalpn" are picked and
// seeded once per process.
HelloID clientHello(std::string_view name);

// The description of a preset; Chrome's permutation and GREASE placeholders
// are applied afresh on every call.
Result<ClientHelloSpec> SpecFor(const HelloID& id);

// The Chromium shape: Chrome 133 with the signature-algorithm prefix, the
// trust-anchor extension 0xCA34 (when asked) and Chrome's permutation.
Result<ClientHelloSpec> chromiumSpec(bool withTrustAnchors);
// The fixed Firefox shape.
ClientHelloSpec firefoxAutoSpec();
// One of the sixteen GREASE values 0x0A0A, 0x1A1A, ... 0xFAFA, or
// tlserrs::kRandom when the random source failed.
Result<uint16_t> randomGREASESigAlg();

// The 186-byte body of extension 0xCA34.
const Bytes& TrustAnchors();

// Chrome's extension permutation: every extension moves except GREASE,
// padding and pre-shared-key, which keep their places. Drawn from the
// hello's random source; on its failure (tlserrs::kRandom) nothing moves.
Error ShuffleChromeExtensions(std::vector<Extension>& exts);

// Tests only: forgets the once-per-process pick of "random" and the seeds of
// the randomized shapes, so that the next use picks again.
void ForgetRandomPicksForTest();

}  // namespace sb::wire::tls
