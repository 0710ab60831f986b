// The user's input as one catalogue address, and the addresses a fetch of it
// tries: the doors, the extra hosts and the two main hosts.
#include "service/source.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/error.h"
#include "service/doors.h"
#include "wire/links/codec.h"

namespace sb::service {

namespace {

// The one refusal returned for every input that is neither an accepted address nor a code.
const char* const kRefusal = "На компьютере работают только код доступа и ссылка Lumit.";

// Text as code points. A byte that does not start valid UTF-8 becomes a
// value above the Unicode range that writes back as that same byte.
constexpr char32_t kRawByte = 0x110000;

// A lead byte sets the length; truncated sequences, bad continuation bytes, overlong forms, values
// above 0x10FFFF and surrogates keep only the lead byte as a raw value. For example, "\xC3(" gives
// kRawByte + 0xC3, then '('.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length 0 covers continuation bytes and 0xF8 to 0xFF, which always become raw.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Indexed by length; C0 80 decodes to 0, below 0x80, so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push_back(kRawByte + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// Raw values are written back as their byte and valid code points re-encode to the same bytes, so
// Encode(Decode(s)) equals s.
std::string Encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c >= kRawByte) {
      out += static_cast<char>(c - kRawByte);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Characters that show nothing: soft hyphen, zero-width ones, word joiner, BOM.
bool Invisible(char32_t c) { return c == 0xad || (c >= 0x200b && c <= 0x200f) || c == 0x2060 || c == 0xfeff; }

bool Space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == ' ' || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::u32string_view TrimSpace(std::u32string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// Invisible characters are removed everywhere before trimming, so a BOM in front of spaces does
// not block the trim; inner whitespace stays.
std::string Clean(std::string_view input) {
  std::u32string cps = Decode(input);
  std::erase_if(cps, Invisible);
  return Encode(TrimSpace(cps));
}

// Upper case (Latin and Cyrillic), one "-" for every dash, and the Cyrillic
// capitals that look like Latin ones as those Latin letters.
std::string FoldCode(std::string_view text) {
  std::u32string cps = Decode(text);
  for (char32_t& c : cps) {
    // Lower to upper: a–z, 0x430–0x44F to 0x410–0x42F, and 0x450–0x45F to 0x400–0x40F.
    if (c >= U'a' && c <= U'z') c -= 0x20;
    else if (c >= 0x430 && c <= 0x44f) c -= 0x20;
    else if (c >= 0x450 && c <= 0x45f) c -= 0x50;
    if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212) c = U'-';
    // Runs after upper-casing, so a lower-case lookalike maps too: 'р' becomes 'Р', then 'P'.
    switch (c) {
      case U'А': c = U'A'; break;
      case U'В': c = U'B'; break;
      case U'Е': c = U'E'; break;
      case U'К': c = U'K'; break;
      case U'М': c = U'M'; break;
      case U'Н': c = U'H'; break;
      case U'О': c = U'O'; break;
      case U'Р': c = U'P'; break;
      case U'С': c = U'C'; break;
      case U'Т': c = U'T'; break;
      case U'У': c = U'Y'; break;
      case U'Х': c = U'X'; break;
      default: break;
    }
  }
  return Encode(cps);
}

// "(?i)^https://(?:www\.)?(?:hosts)(/\S*)$" over the provider's hosts.
std::unique_ptr<RE2> SourcePattern(const ProviderSettings& ps) {
  std::string alts;
  auto add = [&](const std::string& host) {
    if (host.empty()) return;
    if (!alts.empty()) alts += '|';
    alts += RE2::QuoteMeta(host);
  };
  add(ps.primaryHost);
  add(ps.secondaryHost);
  for (const auto& h : ps.extraHosts) add(h);
  if (alts.empty()) return nullptr;
  auto re = std::make_unique<RE2>("(?i)^https://(?:www\\.)?(?:" + alts + ")(/\\S*)$");
  if (!re->ok()) return nullptr;
  return re;
}

// The path (with its query) of a provider address, when `address` is one.
// Without a provider file (no primary host) no address is the provider's.
std::optional<std::string> ProviderPath(std::string_view address, const ProviderSettings& ps) {
  if (!ps.present()) return std::nullopt;
  auto re = SourcePattern(ps);
  std::string path;
  // The captured path keeps its leading slash and any query, since \S* takes the rest.
  if (!re || !RE2::FullMatch(address, *re, &path)) return std::nullopt;
  return path;
}

bool WholeSubscriptionPath(std::string_view path) {
  // Exactly one segment after /sub/ or /hsub/, with no query, fragment, space or further slash.
  static const RE2 re("(?i)^/(?:hsub|sub)/[^/?#\\s]+$");
  return RE2::FullMatch(path, re);
}

bool SubscriptionPrefix(std::string_view path) {
  // Only the prefix, so deeper paths and queries still count for Mirrors and signedMirrors.
  static const RE2 re("(?i)^/(?:hsub|sub)/");
  return RE2::PartialMatch(path, re);
}

// A URL with the scheme https and a host.
bool HttpsWithHost(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && wire::codec::EqualFold(u->scheme(), "https") && !u->encoded_host().empty();
}

// The lower-cased host (with its port, if any) of an address; empty when it does not parse.
std::string HostOf(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return {};
  return wire::codec::Lower(u->encoded_host_and_port());
}

}  // namespace

// Without provider settings any https address with a host is taken. With them, either a provider
// subscription address is returned as cleaned, or a code is turned into one.
Result<std::string> Source(std::string_view input, const ProviderSettings& ps) {
  std::string text = Clean(input);
  if (!ps.present()) {
    if (HttpsWithHost(text)) return text;
    return Error::New(kRefusal);
  }
  if (auto path = ProviderPath(text, ps); path && WholeSubscriptionPath(*path)) return text;

  // "lumit-ab12c-3de45" folds to "LUMIT-AB12C-3DE45", giving AB12C and 3DE45. "LUMIT-ABCDE" only
  // matches with no prefix, giving first "LUMIT", which the check refuses.
  static const RE2 code("^(?:LUMIT[-_ ]*)?([0-9A-Z]{5})[-_ ]*([0-9A-Z]{5})$");
  std::string first, second;
  if (RE2::FullMatch(FoldCode(text), code, &first, &second) && first != "LUMIT")
    return "https://" + ps.primaryHost + "/hsub/LUMIT-" + first + "-" + second;
  return Error::New(kRefusal);
}

// A non-provider address is tried alone. For a subscription path the doors come first, then the
// extra hosts; the secondary and then the primary host always end the list.
std::vector<std::string> Mirrors(const std::string& address, const ProviderSettings& ps) {
  std::string trimmed(wire::codec::TrimSpace(address));
  auto path = ProviderPath(trimmed, ps);
  if (!path) return {trimmed};
  std::vector<std::string> out;
  if (SubscriptionPrefix(*path)) {
    for (const auto& door : ps.doors) out.push_back(door + *path);
    for (const auto& host : ps.extraHosts) out.push_back("https://" + host + *path);
  }
  if (!ps.secondaryHost.empty()) out.push_back("https://" + ps.secondaryHost + *path);
  out.push_back("https://" + ps.primaryHost + *path);
  return out;
}

bool isDoor(const std::string& address, const ProviderSettings& ps) {
  for (const auto& door : ps.doors) {
    if (address.size() > door.size() && address.starts_with(door) && address[door.size()] == '/') return true;
  }
  return false;
}

// The first "HTTP " followed by three digits decides: "HTTP 404" is settled, while "HTTP 429",
// "HTTP 503" and a message without a status are not.
bool Settled(const Error& err) {
  if (!err) return false;
  const std::string& m = err.message();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = m.find("HTTP "); at != std::string::npos; at = m.find("HTTP ", at + 1)) {
    size_t d = at + 5;
    if (d + 3 > m.size() || !digit(m[d]) || !digit(m[d + 1]) || !digit(m[d + 2])) continue;
    int status = (m[d] - '0') * 100 + (m[d + 1] - '0') * 10 + (m[d + 2] - '0');
    return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
  }
  return false;
}

Task<std::vector<std::string>> signedMirrors(Ctx ctx, std::string source, DoorsFn doors,
                                             std::vector<std::string> tried, ProviderSettings ps) {
  std::vector<std::string> out;
  auto path = ProviderPath(wire::codec::TrimSpace(source), ps);
  if (!path || !SubscriptionPrefix(*path) || !doors) co_return out;
  std::vector<std::string> seen;
  for (const auto& t : tried) seen.push_back(HostOf(t));
  for (const auto& origin : co_await doors(ctx)) {
    std::string host = HostOf(origin);
    if (host.empty() || std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
    seen.push_back(host);
    out.push_back("https://" + host + "/api" + *path);
  }
  co_return out;
}

}  // namespace sb::service
