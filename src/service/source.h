// Where a catalogue comes from: the user's input turned into one canonical
// address, the equivalent addresses (doors, extra hosts, main hosts) tried
// in turn when fetching it, and the signed list of further doors read from
// DNS-over-HTTPS TXT records.
//
// The provider's host names, doors, TXT name, key and resolvers are settings
// read from the provider file installed beside the service; without one any
// https address is the user's own subscription and the doors are off.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "service/fetched.h"

namespace sb::wire::tls {
class TrustStore;
}

namespace sb::service {

inline constexpr const char* kDefaultProbeDownload = "https://speed.cloudflare.com/__down?bytes=262144";
inline constexpr const char* kDefaultProbeNoContent = "https://www.gstatic.com/generate_204";

struct ProviderSettings {
  std::string primaryHost;    // access codes become addresses here
  std::string secondaryHost;  // the account pages are here
  std::vector<std::string> doors;       // door bases ("https://host/api"), no trailing "/"
  std::vector<std::string> extraHosts;  // lower-cased
  std::string txtName;                  // the DNS name of the signed door list
  std::string keyB64;                   // its signing key: base64 of a DER SubjectPublicKeyInfo
  std::vector<std::string> resolvers;   // DNS-over-HTTPS JSON resolvers, whole addresses
  // The roots the service's own HTTPS requests (catalogue, doors, resolvers,
  // proving) trust; null: the system's.
  std::shared_ptr<wire::tls::TrustStore> roots;
  // The proving step's default addresses: a 256 KiB download, and an empty
  // 204 answer tried when the download gave nothing.
  std::string probeDownload = kDefaultProbeDownload;
  std::string probeNoContent = kDefaultProbeNoContent;

  // A provider file was read (the provider's hosts are known).
  bool present() const { return !primaryHost.empty(); }
};

// The provider file's path: $SOLBRENT_PROVIDER_FILE, else provider.json in the
// folder of the running executable.
std::string ProviderFilePath();
// Reads the provider file; a missing file gives empty settings, a file that
// does not read gives its error.
Result<ProviderSettings> LoadProviderSettings(const std::string& path);

// The user's input (an access code or a subscription address) as the one
// canonical catalogue address.
Result<std::string> Source(std::string_view input, const ProviderSettings& ps);
// The addresses a fetch of `address` tries, in order.
std::vector<std::string> Mirrors(const std::string& address, const ProviderSettings& ps);
// Whether an error is the provider's own definitive answer (a 4xx other
// than 408, 425 and 429).
bool Settled(const Error& err);

// The signed door list: door origins ("https://host[:port]"), empty on any failure.
using DoorsFn = std::function<Task<std::vector<std::string>>(Ctx)>;
Task<std::vector<std::string>> SignedDoors(Ctx ctx, const ProviderSettings& ps);

// Fetches and reads one address.
using FetchOneFn = std::function<Task<Result<FetchedCatalogue>>(Ctx, std::string)>;
// Fetches `source` through its mirrors, then through the signed doors when
// nothing answered definitively (`doors` empty: no second pass). Returns
// early with the context's error when `ctx` ends.
Task<Result<FetchedCatalogue>> FetchSource(Ctx ctx, std::string source, FetchOneFn fetchOne, DoorsFn doors,
                                           const ProviderSettings& ps);

}  // namespace sb::service
