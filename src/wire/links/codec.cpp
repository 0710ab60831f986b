/*
 * This code implements the shared text codecs: table-driven base64 decoding and encoding in the
 * standard and URL alphabets, hexadecimal, percent and form decoding, host:port splitting, port
 * parsing, and small ASCII-only case and trim helpers. Base64 decoding gathers 6-bit values in a
 * 32-bit accumulator and emits three bytes for each group of four, with Flush turning the final
 * partial group into bytes. Errors name the input byte offset or the offending character. No
 * function keeps state between calls.
 */
#include "wire/links/codec.h"

#include <array>

#include <boost/url/pct_string_view.hpp>

#include "core/format.h"

namespace sb::wire::codec {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Builds, at compile time, a 256-entry map from byte to 6-bit value; bytes outside the alphabet
// map to -1, so one lookup both decodes a character and rejects it.
constexpr Table MakeTable(std::string_view chars) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr Table kStdTable = MakeTable(kStdChars);
constexpr Table kURLTable = MakeTable(kURLChars);

Error B64Err(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// Appends the bytes of a partial group of n (2 or 3) sextets.
void Flush(std::string& out, uint32_t acc, int n) {
  // Two sextets hold 12 bits, one byte plus 4 spare bits, hence the shift by 4; three hold 18
  // bits, two bytes plus 2 spare bits, hence the shifts by 10 and 2.
  if (n == 2) {
    out += static_cast<char>((acc >> 4) & 0xff);
  } else if (n == 3) {
    out += static_cast<char>((acc >> 10) & 0xff);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
}

}  // namespace

Result<std::string> B64Decode(std::string_view in, B64Alphabet alphabet, bool padded) {
  const Table& table = alphabet == B64Alphabet::kStd ? kStdTable : kURLTable;
  std::string out;
  // This is an upper bound on the output: three bytes per four characters, plus room for a partial
  // group.
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Line breaks are skipped anywhere, even in the middle of a group.
    if (IsBreak(c)) continue;
    // "=" is allowed only in padded mode and only after at least two sextets of a group; exactly
    // 4-n "=" must follow (line breaks between them allowed), then nothing but line breaks. For
    // example, "YQ==" reaches "=" with n=2, needs 2, and flushes to "a".
    if (c == '=') {
      if (!padded || n < 2) return B64Err(i);
      int need = 4 - n;
      size_t j = i;
      for (int got = 0; got < need; ++j) {
        if (j >= in.size()) return B64Err(in.size());
        if (IsBreak(in[j])) continue;
        if (in[j] != '=') return B64Err(j);
        ++got;
      }
      for (; j < in.size(); ++j) {
        if (!IsBreak(in[j])) return B64Err(j);
      }
      Flush(out, acc, n);
      return out;
    }
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return B64Err(i);
    // The accumulator never holds more than 24 bits, because it is reset after every fourth
    // sextet.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  // Unpadded, "YWI" leaves n=3 and yields "ab"; a lone leftover sextet, as in "Y", cannot make a
  // byte and fails at offset 1; padded input must never end with a partial group.
  if (n == 0) return out;
  if (padded || n == 1) return B64Err(in.size());
  Flush(out, acc, n);
  return out;
}

std::string B64Encode(std::string_view in, B64Alphabet alphabet, bool padded) {
  std::string_view chars = alphabet == B64Alphabet::kStd ? kStdChars : kURLChars;
  std::string out;
  // This is exact for padded output and an upper bound for unpadded output.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form a 24-bit value, read out as four 6-bit indexes, most significant first.
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                 static_cast<uint8_t>(in[i + 2]);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  size_t rest = in.size() - i;
  // One leftover byte gives two characters and two leftover bytes give three; "=" fills the group
  // to four only when padded, so "a" becomes "YQ==" padded or "YQ" unpadded.
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::vector<uint8_t>> HexDecode(std::string_view in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() / 2);
  // Digits are decoded in pairs; a bad digit is reported as its own character, the high digit
  // checked before the low one.
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    int hi = HexVal(in[i]);
    if (hi < 0) return Errorf("invalid hex byte %q", std::string_view(&in[i], 1));
    int lo = HexVal(in[i + 1]);
    if (lo < 0) return Errorf("invalid hex byte %q", std::string_view(&in[i + 1], 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // For odd lengths, the last digit is still checked first, so "ab!" reports the invalid "!",
  // while "abc" reports odd length.
  if (in.size() % 2 != 0) {
    if (HexVal(in.back()) < 0) return Errorf("invalid hex byte %q", in.substr(in.size() - 1));
    return Error::New("odd length hex string");
  }
  return out;
}

std::string HexEncode(const std::vector<uint8_t>& in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (uint8_t b : in) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> PctDecode(std::string_view in) {
  // Escapes are validated before decoding, so a "%" not followed by two hex digits gives nothing.
  auto pv = boost::urls::make_pct_string_view(in);
  if (!pv) return std::nullopt;
  return pv->decode();  // default options keep "+" as it is
}

std::optional<std::string> FormDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The escape needs two more characters: "%4" or a trailing "%" gives nothing, while in
      // "a%41" the "%" at index 1 has its digits at 2 and 3.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return Errorf("address %s: %s", s, why); };
  HostPort hp;
  // In the bracketed form, "]" must be followed directly by ":" and the port is everything after
  // it: "[::1]:443" gives host "::1" and port "443"; "[::1]" is missing a port, and "[::1]x:1" has
  // too many colons.
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    if (s[end + 1] != ':') {
      return fail(s.find(':', end + 1) == std::string_view::npos ? "missing port in address"
                                                                 : "too many colons in address");
    }
    hp.host = std::string(s.substr(1, end - 1));
    hp.port = std::string(s.substr(end + 2));
    if (hp.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    // Without brackets, the last colon splits the text, and any colon left in the host is refused,
    // so "::1:443" gives "too many colons"; ":" gives an empty host and an empty port.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    hp.host = std::string(s.substr(0, colon));
    hp.port = std::string(s.substr(colon + 1));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (hp.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
    if (hp.host.find(']') != std::string::npos) return fail("unexpected ']' in address");
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return fail("unexpected bracket in port");
  return hp;
}

// Only digits are allowed, with no sign or blanks; the range is checked after each digit, so
// "65536" fails as out of range, "" fails as invalid syntax, and "0080" gives 80.
Result<int> ParsePort(std::string_view text) {
  if (text.empty()) return Errorf("parsing %q: invalid syntax", text);
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("parsing %q: invalid syntax", text);
    v = v * 10 + (c - '0');
    if (v > 65535) return Errorf("parsing %q: value out of range", text);
  }
  return static_cast<int>(v);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only ASCII letters change; bytes of 0x80 and above are copied unchanged, and so are they in
// Upper and EqualFold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// At most nine digits, so the value stays below 10^9 and fits an int; leading zeros are accepted.
std::optional<int> SmallInt(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace sb::wire::codec
