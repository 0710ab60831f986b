// The provider's account information that comes with a catalogue in the
// response headers (title, traffic used and allowed, expiry, account links,
// an announcement, an access code), read into one record the window
// application shows; and the user-facing explanations of refused fetches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace sb::catalogue {

// A traffic allowance: used and cap in bytes, spent when the provider has
// slowed or paused the user.
struct Meter {
  int64_t Used = 0;    // "used", always written
  int64_t Cap = 0;     // "cap", always written
  bool Spent = false;  // "spent", left out when false
  bool operator==(const Meter&) const = default;
};

// In JSON every key is left out when empty or zero.
struct Provider {
  std::string Title;           // "title"
  int64_t Upload = 0;          // "upload" (bytes)
  int64_t Download = 0;        // "download" (bytes)
  int64_t Total = 0;           // "total" (bytes)
  int64_t Expire = 0;          // "expire" (Unix seconds)
  int64_t UpdateHours = 0;     // "update_hours"
  std::string SupportURL;      // "support_url"
  std::string WebURL;          // "web_url"
  std::string Announce;        // "announce"
  std::string RenewURL;        // "renew_url"
  std::string InfoText;        // "info_text"
  std::string InfoColor;       // "info_color": "red", "green" or "blue"
  std::string InfoButtonText;  // "info_button_text"
  std::string InfoButtonURL;   // "info_button_url"
  std::string InviteURL;       // "invite_url"
  int64_t InviteDays = 0;      // "invite_days"
  std::string Code;            // "code"
  std::optional<Meter> Month;  // "month"
  std::optional<Meter> White;  // "white"
  bool operator==(const Provider&) const = default;
  // True when every field is empty or zero.
  bool empty() const;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Reads the provider headers (names in any letter case; the first field of
// a name counts). None when none of them gave anything.
std::optional<Provider> ProviderFrom(const HeaderFields& headers);

// The record as compact JSON, keys in field order, empty ones left out.
std::string ProviderJSON(const Provider& p);
// Reads that JSON back (unknown keys are ignored).
Result<Provider> ProviderFromJSON(std::string_view json);

// The user-facing explanation of a failed fetch, or none.
std::optional<std::string> Explain(const Error& err);
// The error as the user sees it: the explanation, when there is one and it
// says something else, then the error's own words in parentheses.
std::string ExplainedMessage(const Error& err);
// The account page named in the explanations: host and path, no scheme.
std::string AccountPage();

// The pieces of ProviderFrom, for tests and the fuzzer.
namespace provider_detail {
std::string headerText(std::string_view value, size_t maxChars);
std::string httpsOnly(std::string_view value);
std::string accessCode(std::string_view value);
std::map<std::string, int64_t> pairs(std::string_view value);
}  // namespace provider_detail

}  // namespace sb::catalogue
