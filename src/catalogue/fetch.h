// Fetching a catalogue: one HTTPS GET (redirects followed within limits)
// over the browser-shaped transport, the body cut at 4 MiB, the provider
// headers read beside it, and a refusal turned into an error that names
// the status and, when the server gave one, its refusal word.
//
// Every call is self-contained: nothing is kept between calls, and several
// may run at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalogue/provider.h"
#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "wire/browser/transport.h"

namespace sb::catalogue {

// The whole exchange, redirects and body included.
inline constexpr Duration kFetchLimit = std::chrono::seconds(20);
// A longer body is cut here without an error.
inline constexpr size_t kMaxCatalogueBytes = 4 * 1024 * 1024;

// What the request says about this client: a product token and the path
// features it understands.
inline constexpr const char* kFetchUserAgent = "solbrent-core/0.1 (windows) ycdn-zone xquery tesext xprof tesroll";
inline constexpr const char* kFetchAccept = "application/solbrent-catalogue+json, text/plain;q=0.9, */*;q=0.5";

struct Fetched {
  Fetched() = default;
  std::string body;
  std::optional<Provider> provider;
};

// Settings the service leaves empty.
struct FetchExtras {
  FetchExtras() = default;
  // The roots server certificates must chain to; the system's when empty
  // (`solbrent-tool fetch --ca` gives the system's plus a test CA).
  std::shared_ptr<wire::tls::TrustStore> roots;
  // The optional device headers, each sent only when set.
  std::string hwid;         // "x-hwid"
  std::string deviceOS;     // "x-device-os"
  std::string osVersion;    // "x-ver-os"
  std::string deviceModel;  // "x-device-model"
};

// Fetches `address` with `dialer` (empty: an ordinary socket of the
// computer, see wire::browser::PlainDial) within `limit`.
Task<Result<Fetched>> FetchVia(Ctx ctx, std::string address, wire::browser::DialFn dialer, Duration limit,
                               FetchExtras extras = FetchExtras());

// FetchVia with the default dialing and the 20 s limit.
Task<Result<Fetched>> FetchWithProvider(Ctx ctx, std::string address);

// The refusal word in the first bytes of an error body, or empty: after
// trimming white space, 3 to 24 characters, each "a"-"z" or "_".
std::string refusalWord(std::string_view head);

}  // namespace sb::catalogue
