#include "switchboard/direct/direct_names.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>

#include "switchboard/direct/host.h"

namespace sb::switchboard {
namespace {

// "host:port" or "[host]:port" → host, by the usual host-port rules (the
// port may be any text); nullopt when the text does not split that way.
std::optional<std::string_view> splitHost(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    if (s.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (s.find(']', end + 1) != std::string_view::npos) return std::nullopt;
    return s.substr(1, end - 1);
  }
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  if (s.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// IDNA lookup form (UTS #46 non-transitional mapping, which also lower-cases).
std::optional<std::string> toASCII(const std::string& name) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string directName(std::string_view piece) {
  std::string_view s = piece;
  if (size_t at = s.find("://"); at != std::string_view::npos) s.remove_prefix(at + 3);
  if (size_t cut = s.find_first_of("/?#"); cut != std::string_view::npos) s = s.substr(0, cut);
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (auto host = splitHost(s)) s = *host;
  if (s.starts_with('[')) s.remove_prefix(1);
  while (s.starts_with(']')) s.remove_prefix(1);
  while (s.ends_with(']')) s.remove_suffix(1);

  if (auto ip = canonicalIP(s)) return *ip;

  if (s.size() > 1 && s.starts_with("*.")) s.remove_prefix(2);
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  // An embedded NUL would cut the name short inside libidn2: refuse it.
  if (s.empty() || s.find('\0') != std::string_view::npos) return {};
  auto ascii = toASCII(std::string(s));
  if (!ascii) return {};
  // The mapping can itself produce outer dots or an address ("ａ.ｂ．",
  // full-width digits): settle those so the entry can match at all.
  std::string_view a = *ascii;
  while (a.starts_with('.')) a.remove_prefix(1);
  while (a.ends_with('.')) a.remove_suffix(1);
  if (auto ip = canonicalIP(a)) return *ip;
  if (a.find('.') == std::string_view::npos) return {};
  return std::string(a);
}

std::vector<std::string> DirectNames(std::string_view text) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(" \t\r\n,;", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) {
      std::string name = directName(text.substr(i, end - i));
      if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
    }
    i = end + 1;
  }
  return names;
}

bool isDirect(const std::vector<std::string>& list, std::string_view host) {
  if (list.empty()) return false;
  std::string h = normalizeHost(host);
  for (const std::string& entry : list) {
    if (underDomain(h, entry)) return true;
  }
  return false;
}

}  // namespace sb::switchboard
