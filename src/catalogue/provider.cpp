/*
 * Turns the provider's HTTP response headers into a Provider record, stores that record as JSON
 * and reads it back, and turns known fetch errors into messages for the user. Header values pass
 * through local helpers for UTF-8 decoding and repair, Unicode trimming, base64 with or without
 * padding, and strict integer parsing. As a result every text kept is valid UTF-8 with a length
 * cap, and every link is https. ProviderFrom gives nothing when no header yields a value, and
 * ProviderJSON leaves out empty fields, which ProviderFromJSON reads back as defaults.
 */
#include "catalogue/provider.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "catalogue/catalogue.h"
#include "catalogue/hosts.h"
#include "core/format.h"

namespace sb::catalogue {

namespace json = boost::json;

namespace {

// ---- UTF-8 ----

// The code point at s[i] and its length; length 0 for an invalid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    // Example: bytes C3 A9 give n 2 and cp (0x03 << 6) | 0x29 = 0xE9, while C0 80 gives 0, below
    // min 0x80, so that overlong form is rejected.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each byte of an invalid sequence becomes U+FFFD, so the result is always
// valid UTF-8 (header values are bytes; the window application gets text).
std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool UnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims white space (Unicode's) from both ends of valid UTF-8; bytes of an
// invalid sequence are not white space.
std::string_view Trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, n] = DecodeRune(s, b);
    if (n == 0 || !UnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    auto [cp, n] = DecodeRune(s, k);
    // If the bytes stepped back over do not form exactly one valid code point ending at e,
    // trimming stops there.
    if (n == 0 || k + n != e || !UnicodeSpace(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// ASCII only; other bytes, including UTF-8 sequences, are copied unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// ---- base64 (standard alphabet) ----

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes without padding; line breaks are skipped.
std::optional<std::string> DecodeRaw(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  // A lone leftover character carries only 6 bits, less than a byte, so such a length cannot be
  // base64.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = B64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Example: three characters give 18 bits, so two bytes are written and the last 2 bits are
    // dropped without a check.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Decodes with padding: the length a multiple of 4, at most two "=" at the end.
std::optional<std::string> DecodePadded(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string_view body(s.data(), s.size() - pad);
  // One "=" must follow 3 data characters of the last group, and two "=" must follow 2.
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return DecodeRaw(body);
}

std::optional<std::string> DecodeBase64(std::string_view s) {
  // Padded decoding is tried first; if that fails, trailing "=" are stripped and the rest is
  // decoded unpadded, so both spellings are accepted.
  if (auto d = DecodePadded(s)) return d;
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return DecodeRaw(s);
}

// ---- numbers ----

// A decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a leading "-" but not "+", so one "+" is stripped here, and "+-5" or
  // "++5" are refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters or a value outside int64 make the whole text invalid.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Header names match without regard to case, but name must be given in lower case; the first match
// wins and a missing header gives an empty string.
std::string Header(const HeaderFields& h, std::string_view name) {
  for (const auto& [n, v] : h) {
    if (n.size() == name.size() && Lower(n) == name) return v;
  }
  return {};
}

// No meter without "used"; Spent is true only when the flag key is exactly 1.
std::optional<Meter> MeterFrom(const std::map<std::string, int64_t>& kv, const char* spentKey) {
  auto used = kv.find("used");
  if (used == kv.end()) return std::nullopt;
  Meter m;
  m.Used = used->second;
  if (auto cap = kv.find("cap"); cap != kv.end()) m.Cap = cap->second;
  auto spent = kv.find(spentKey);
  m.Spent = spent != kv.end() && spent->second == 1;
  return m;
}

}  // namespace

namespace provider_detail {

std::string headerText(std::string_view value, size_t maxChars) {
  std::string text(Trim(value));
  constexpr std::string_view kPrefix = "base64:";
  // The value is trimmed first. A "base64:" value must decode to valid UTF-8 or the whole text is
  // dropped, while a plain value is repaired instead.
  if (text.starts_with(kPrefix)) {
    auto decoded = DecodeBase64(Trim(std::string_view(text).substr(kPrefix.size())));
    if (!decoded || !ValidUTF8(*decoded)) return {};
    text = std::string(Trim(*decoded));
  } else {
    text = RepairUTF8(text);
  }
  std::string out;
  size_t chars = 0;
  // Text is valid UTF-8 here, so n is never 0 and the loop always advances; control characters
  // other than newline, and DEL, are dropped and not counted toward the maxChars code points.
  for (size_t i = 0; i < text.size() && chars < maxChars;) {
    auto [cp, n] = DecodeRune(text, i);
    if (!((cp < 32 && cp != '\n') || cp == 127)) {
      out.append(text, i, n);
      ++chars;
    }
    i += n;
  }
  return out;
}

// Keeps the trimmed text unchanged when it parses as a URI with scheme https and a non-empty host;
// anything else becomes empty.
std::string httpsOnly(std::string_view value) {
  std::string_view v = Trim(value);
  auto u = boost::urls::parse_uri(v);
  if (!u || u->scheme() != "https" || u->encoded_host().empty()) return {};
  return std::string(v);
}

// Accepts 1 to 40 ASCII letters, digits or hyphens after trimming; anything else becomes empty.
std::string accessCode(std::string_view value) {
  std::string_view v = Trim(value);
  if (v.empty() || v.size() > 40) return {};
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return {};
  }
  return std::string(v);
}

// Reads "k=v; k=v" pairs, with keys trimmed and lower-cased and values non-negative integers.
// Example: "Upload=10; total=-1; x=abc" gives {upload: 10}. A part without "=" is skipped, and a
// repeated key keeps its last value.
std::map<std::string, int64_t> pairs(std::string_view value) {
  std::map<std::string, int64_t> out;
  while (true) {
    size_t semi = value.find(';');
    std::string_view part = Trim(value.substr(0, semi));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      auto n = ParseInt(Trim(part.substr(eq + 1)));
      if (n && *n >= 0) out[Lower(Trim(part.substr(0, eq)))] = *n;
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace provider_detail

// Relies on Provider's equality: empty means every field equals a default-constructed Provider.
bool Provider::empty() const { return *this == Provider(); }

std::optional<Provider> ProviderFrom(const HeaderFields& h) {
  using namespace provider_detail;
  Provider p;
  p.Title = headerText(Header(h, "profile-title"), 60);
  auto info = pairs(Header(h, "subscription-userinfo"));
  auto take = [&](const char* k) {
    auto it = info.find(k);
    return it == info.end() ? 0 : it->second;
  };
  // Missing fields of subscription-userinfo stay 0.
  p.Upload = take("upload");
  p.Download = take("download");
  p.Total = take("total");
  p.Expire = take("expire");
  // A negative update interval is clamped to 0; an unparseable one leaves the default.
  if (auto n = ParseInt(Trim(Header(h, "profile-update-interval")))) p.UpdateHours = *n < 0 ? 0 : *n;
  p.SupportURL = httpsOnly(Header(h, "support-url"));
  p.WebURL = httpsOnly(Header(h, "profile-web-page-url"));
  p.Announce = headerText(Header(h, "announce"), 400);
  p.RenewURL = httpsOnly(Header(h, "sub-expire-button-link"));
  // sub-expire-button-link takes precedence; renew-url is used only when the first is absent or
  // not https.
  if (p.RenewURL.empty()) p.RenewURL = httpsOnly(Header(h, "renew-url"));
  p.InfoText = headerText(Header(h, "sub-info-text"), 200);
  if (!p.InfoText.empty()) {
    std::string color = Lower(Trim(Header(h, "sub-info-color")));
    // The color is kept only beside a text, and anything other than red or green becomes blue.
    p.InfoColor = color == "red" || color == "green" ? color : "blue";
  }
  p.InfoButtonText = headerText(Header(h, "sub-info-button-text"), 25);
  p.InfoButtonURL = httpsOnly(Header(h, "sub-info-button-link"));
  p.InviteURL = httpsOnly(Header(h, "invite-url"));
  // Invite days outside 1 to 3650 are ignored.
  if (auto n = ParseInt(Trim(Header(h, "invite-bonus"))); n && *n >= 1 && *n <= 3650) p.InviteDays = *n;
  p.Code = accessCode(Header(h, "access-code"));
  p.Month = MeterFrom(pairs(Header(h, "month-traffic")), "slow");
  p.White = MeterFrom(pairs(Header(h, "white-traffic")), "paused");
  // When no header gave anything, there is no provider at all rather than an empty one.
  if (p.empty()) return std::nullopt;
  return p;
}

namespace {

// used and cap are always written, spent only when true.
json::object MeterJSON(const Meter& m) {
  json::object o;
  o["used"] = m.Used;
  o["cap"] = m.Cap;
  if (m.Spent) o["spent"] = true;
  return o;
}

}  // namespace

std::string ProviderJSON(const Provider& p) {
  json::object o;
  // Empty texts and zero numbers are left out, matching the defaults ProviderFromJSON falls back
  // to for missing keys.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) o[k] = v;
  };
  text("title", p.Title);
  num("upload", p.Upload);
  num("download", p.Download);
  num("total", p.Total);
  num("expire", p.Expire);
  num("update_hours", p.UpdateHours);
  text("support_url", p.SupportURL);
  text("web_url", p.WebURL);
  text("announce", p.Announce);
  text("renew_url", p.RenewURL);
  text("info_text", p.InfoText);
  text("info_color", p.InfoColor);
  text("info_button_text", p.InfoButtonText);
  text("info_button_url", p.InfoButtonURL);
  text("invite_url", p.InviteURL);
  num("invite_days", p.InviteDays);
  text("code", p.Code);
  if (p.Month) o["month"] = MeterJSON(*p.Month);
  if (p.White) o["white"] = MeterJSON(*p.White);
  return json::serialize(o);
}

Result<Provider> ProviderFromJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::New("provider: " + ec.message());
  if (!v.is_object()) return Error::New("provider: not an object");
  const json::object& o = v.get_object();
  Provider p;
  // A wrong type records an error but reading goes on; only the last such error is returned, and
  // no partly filled Provider is returned with it.
  Error bad;
  auto str = [&](const char* k, std::string& out) {
    if (auto* f = o.if_contains(k)) {
      if (f->is_string()) out = std::string(f->get_string());
      else bad = Error::New(std::string("provider: \"") + k + "\" is not a text");
    }
  };
  auto num = [&](const json::object& obj, const char* k, int64_t& out) {
    if (auto* f = obj.if_contains(k)) {
      if (f->is_int64()) out = f->get_int64();
      else if (f->is_uint64() && f->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(f->get_uint64());
      else bad = Error::New(std::string("provider: \"") + k + "\" is not an integer");
    }
  };
  auto meter = [&](const char* k, std::optional<Meter>& out) {
    auto* f = o.if_contains(k);
    if (!f) return;
    if (!f->is_object()) {
      bad = Error::New(std::string("provider: \"") + k + "\" is not an object");
      return;
    }
    Meter m;
    num(f->get_object(), "used", m.Used);
    num(f->get_object(), "cap", m.Cap);
    // A spent value that is not a boolean is read as false without an error.
    if (auto* s = f->get_object().if_contains("spent")) m.Spent = s->is_bool() && s->get_bool();
    out = m;
  };
  str("title", p.Title);
  num(o, "upload", p.Upload);
  num(o, "download", p.Download);
  num(o, "total", p.Total);
  num(o, "expire", p.Expire);
  num(o, "update_hours", p.UpdateHours);
  str("support_url", p.SupportURL);
  str("web_url", p.WebURL);
  str("announce", p.Announce);
  str("renew_url", p.RenewURL);
  str("info_text", p.InfoText);
  str("info_color", p.InfoColor);
  str("info_button_text", p.InfoButtonText);
  str("info_button_url", p.InfoButtonURL);
  str("invite_url", p.InviteURL);
  num(o, "invite_days", p.InviteDays);
  str("code", p.Code);
  meter("month", p.Month);
  meter("white", p.White);
  if (bad) return bad;
  return p;
}

// Host and path only, without a scheme.
std::string AccountPage() { return std::string(kSecondaryProviderHost) + "/cabinet"; }

std::optional<std::string> Explain(const Error& err) {
  if (!err) return std::nullopt;
  const std::string cabinet = " Кабинет: " + AccountPage();
  // The no-paths error is matched by identity. The HTTP statuses 404, 403 and 409 are matched only
  // by finding "HTTP <code>" in the message text, and each maps to its own fixed message with the
  // account page appended.
  if (err.is(kNoSupportedPaths)) {
    return "Сервер не выдал по этому коду ни одного подключения для этого компьютера." + cabinet;
  }
  const std::string& m = err.message();
  if (m.find("HTTP 404") != std::string::npos) return "Такого кода нет или он отключён. Проверьте код." + cabinet;
  if (m.find("HTTP 403") != std::string::npos)
    return "Тариф по этому коду закончился или исчерпан лимит трафика." + cabinet;
  if (m.find("HTTP 409") != std::string::npos) return "На этом коде заняты все устройства." + cabinet;
  return std::nullopt;
}

std::string ExplainedMessage(const Error& err) {
  auto x = Explain(err);
  // The explanation comes first, with the original message in parentheses; with no explanation, or
  // one identical to the message, the message is returned alone.
  if (x && *x != err.message()) return Sprintf("%s (%s)", *x, err.message());
  return err.message();
}

}  // namespace sb::catalogue
