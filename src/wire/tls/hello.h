// The ClientHello as data: a description assembled extension by extension
// (browser shapes, GREASE, permutation, padding, pre-shared key) and the
// builder that turns it into the handshake message bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "wire/tls/bytes.h"
#include "wire/tls/crypto.h"
#include "wire/tls/key_share.h"

namespace sb::wire::tls {

// Any list entry equal to this is replaced by a fresh GREASE value per hello.
inline constexpr uint16_t kGrease = 0x0a0a;

// True for the sixteen GREASE values 0x0A0A ... 0xFAFA.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// A hello is never built from missing randomness: a failed draw is
// tlserrs::kRandom (crypto.h).

// The cryptographic random source of everything a hello draws: GREASE values,
// the permutation, the ECH GREASE fields and key. RAND_bytes in production;
// false when the source failed.
bool HelloRandom(std::span<uint8_t> out);
// Tests replace the source (nullptr restores RAND_bytes); returns the previous one.
using RandomSource = bool (*)(std::span<uint8_t> out);
RandomSource SetHelloRandomForTest(RandomSource src);
// A uniform value in [0, n) from HelloRandom (n > 0), or kRandom.
Result<uint32_t> RandomBelow(uint32_t n);

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

namespace ext {
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kStatusRequest = 5;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kECPointFormats = 11;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kALPN = 16;
inline constexpr uint16_t kSCT = 18;
inline constexpr uint16_t kPadding = 21;
inline constexpr uint16_t kExtendedMasterSecret = 23;
inline constexpr uint16_t kCompressCertificate = 27;
inline constexpr uint16_t kRecordSizeLimit = 28;
inline constexpr uint16_t kDelegatedCredentials = 34;
inline constexpr uint16_t kSessionTicket = 35;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kPSKModes = 45;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kALPSOld = 17513;
inline constexpr uint16_t kALPS = 17613;
inline constexpr uint16_t kChannelID = 30032;
inline constexpr uint16_t kTrustAnchors = 0xca34;
inline constexpr uint16_t kECH = 0xfe0d;
inline constexpr uint16_t kRenegotiationInfo = 0xff01;
}  // namespace ext

enum class ExtKind {
  kGrease,        // a GREASE extension (empty, or one zero byte when it is the second)
  kServerName,
  kEMS,
  kRenegInfo,
  kGroups,        // list16 = groups
  kPointFormats,  // data = formats
  kSessionTicket,
  kALPN,          // protos
  kStatusRequest,
  kSigAlgs,       // list16
  kSCT,
  kKeyShare,      // list16 = groups to send shares for (kGrease: one zero byte)
  kPSKModes,      // data
  kVersions,      // list16
  kCompressCert,  // list16 = algorithms
  kALPS,          // type = codepoint, protos
  kDelegatedCreds,  // list16
  kRecordSizeLimit, // number
  kECHGrease,     // list16 = (kdf, aead) pairs, number = candidate payload length (0: Chrome's choice)
  kPadding,       // BoringSSL rule: pad a hello of 256..511 bytes to 512
  kPreSharedKey,  // left out when there is no session to resume
  kGeneric,       // type + data
};

struct Extension {
  Extension() = default;
  explicit Extension(ExtKind k, uint16_t t = 0) : kind(k), type(t) {}

  ExtKind kind = ExtKind::kGeneric;
  uint16_t type = 0;
  std::vector<uint16_t> list16;
  std::vector<std::string> protos;
  Bytes data;
  uint16_t number = 0;
};

struct ClientHelloSpec {
  uint16_t versMin = kVersionTLS12;
  uint16_t versMax = kVersionTLS13;
  std::vector<uint16_t> cipherSuites;
  Bytes compression{0};
  std::vector<Extension> extensions;

  Extension* find(ExtKind k);
  const Extension* find(ExtKind k) const;
};

// What the builder needs from the handshake besides the description.
struct HelloInputs {
  std::string serverName;  // left out of SNI when it is an IP literal or empty
  std::array<uint8_t, 32> random{};
  Bytes sessionID;  // 32 bytes in practice (middlebox compatibility)
  // The key shares, one per group listed in the key_share extension.
  const std::map<uint16_t, KeyShare>* keys = nullptr;
  // The pre-shared-key extension body up to (not including) the binders,
  // and the binder length; empty identity means "no session to resume".
  Bytes pskIdentities;
  size_t pskBinderLen = 0;
  Bytes cookie;  // after a HelloRetryRequest
  // Fresh GREASE values: [0] suites, [1] groups, [2] ext 1, [3] ext 2, [4] versions, [5] sigalg, [6] key share.
  // A hello that uses GREASE is refused unless these are GREASE values (zeros
  // stand for a failed random source).
  std::array<uint16_t, 8> grease{};
};

struct BuiltHello {
  Bytes msg;                // the handshake message: type, 24-bit length, body
  size_t binderAt = 0;      // offset of the binders list (its length prefix) when a PSK was added
  bool hasALPN = false;
};

inline constexpr size_t kSessionIDOffset = 39;  // in the handshake message

Result<BuiltHello> BuildHello(const ClientHelloSpec& spec, const HelloInputs& in);

// Fresh GREASE values in the form BoringSSL uses: 0x?A?A with equal bytes,
// the two extension values different. All zero when the random source failed;
// BuildHello then refuses to use them.
std::array<uint16_t, 8> NewGrease();
Result<std::array<uint16_t, 8>> DrawGrease();

// The groups the key_share extension asks shares for (GREASE left out).
std::vector<uint16_t> KeyShareGroups(const ClientHelloSpec& spec);

}  // namespace sb::wire::tls
