/*
 * Turns a share link into a LinkURL in a fixed order: the raw fragment is cut off, then the query
 * is cut off and decoded pair by pair, then a port that is not all digits is lifted out, loose
 * characters are percent-escaped, and only what remains goes to Boost.URL's strict parser. The
 * lifted port is appended back onto the decoded authority afterwards, so later port checks see and
 * refuse it. Query lookups, the name fallback, and host-name checks live here too; those checks
 * refuse control characters and convert non-ASCII names to ASCII through libidn2.
 */
#include <idn2.h>

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"

namespace sb::wire::links {

// Matches the first key exactly, case-sensitive; the empty result is a static, so the returned
// reference stays valid after the call.
const std::string& Get(const Query& q, std::string_view key) {
  static const std::string kEmpty;
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return kEmpty;
}

std::vector<std::string> GetAll(const Query& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q) {
    if (k == key) out.push_back(v);
  }
  return out;
}

namespace {

// Characters that RFC 3986 forbids everywhere but that hand-made links
// carry anyway; escaping them keeps their meaning once decoded.
bool NeedsEscape(unsigned char c) {
  // Every byte of 0x80 and above is escaped, so raw UTF-8 gets through the strict parser and
  // decodes back to the same bytes.
  if (c >= 0x80) return true;
  switch (c) {
    case ' ': case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// Each such byte becomes "%XX" in upper-case hex: a blank becomes "%20", and a two-byte UTF-8
// letter becomes two escapes.
std::string EscapeLoose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The port of "scheme://userinfo@host:port/path" when it is not written
// with digits only, and where it sits, so that the strict URL parser does not
// fail on it: such a port is the port check's to refuse, with its own words.
struct OddPort {
  size_t at = 0;  // offset of the port text in the link
  std::string text;
};

std::optional<OddPort> FindOddPort(std::string_view link) {
  size_t colon = link.find(':');
  if (colon == std::string_view::npos || link.substr(colon + 1, 2) != "//") return std::nullopt;
  size_t start = colon + 3;
  size_t end = link.find('/', start);
  if (end == std::string_view::npos) end = link.size();
  std::string_view authority = link.substr(start, end - start);
  // The port colon must come after the last "@" so that a colon in the password is not taken for
  // it, and a "]" after the colon means the colon lies inside an IPv6 literal, as in "[::1]".
  size_t at = authority.rfind('@');
  size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  size_t portColon = authority.rfind(':');
  if (portColon == std::string_view::npos || portColon < hostStart) return std::nullopt;
  size_t bracket = authority.rfind(']');
  if (bracket != std::string_view::npos && bracket > portColon) return std::nullopt;
  std::string_view port = authority.substr(portColon + 1);
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) return std::nullopt;
  return OddPort{start + portColon + 1, std::string(port)};
}

}  // namespace

Result<LinkURL> ParseLinkURL(std::string_view link) {
  LinkURL out;
  size_t hash = link.find('#');
  if (hash != std::string_view::npos) {
    out.has_fragment = true;
    out.fragment = std::string(link.substr(hash + 1));
    link = link.substr(0, hash);
  }
  // The query is read in form encoding, pair by pair, so a malformed pair
  // drops only itself; the URL parser sees the link without it.
  size_t qmark = link.find('?');
  if (qmark != std::string_view::npos) {
    out.query = ParseQueryText(link.substr(qmark + 1));
    link = link.substr(0, qmark);
  }
  std::string bare(link);
  auto odd = FindOddPort(bare);
  // Only the port text is erased and its colon stays, so "host:abc" reaches the parser as "host:"
  // with an empty port.
  if (odd) bare.erase(odd->at, odd->text.size());
  std::string text = EscapeLoose(bare);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Errorf("invalid link: not a valid URL (%s)", parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  out.scheme = std::string(u.scheme());
  if (u.has_userinfo()) {
    out.has_userinfo = true;
    out.user = u.user();
    out.has_password = u.has_password();
    out.password = u.password();
  }
  std::string_view hp(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  // When an escape in host:port cannot be decoded, the text is kept as written.
  out.authority = codec::PctDecode(hp).value_or(std::string(hp));
  if (odd) out.authority += odd->text;
  out.path = u.path();
  return out;
}

Query ParseQueryText(std::string_view text) {
  Query out;
  size_t start = 0;
  // An empty pair, such as from "&&" or a trailing "&", is skipped, and a pair with no "=" gets an
  // empty value; "a&b=2&c=%zz" gives ("a","") and ("b","2"), and "c" is dropped.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto key = codec::FormDecode(pair.substr(0, eq));
      auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                : codec::FormDecode(pair.substr(eq + 1));
      if (key && value) out.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string NameOr(const LinkURL& u, const std::string& fallback) {
  if (!u.has_fragment) return fallback;
  // The fragment is decoded only here; an empty or undecodable name falls back.
  auto name = codec::PctDecode(u.fragment);
  if (!name || name->empty()) return fallback;
  return *name;
}

Result<std::string> AsciiHost(std::string_view host) {
  // The control-character check runs before the ASCII shortcut, so even plain ASCII names with
  // control bytes are refused.
  if (codec::HasControl(host)) return ControlError(host);
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return std::string(host);
  std::string in(host);
  char* out = nullptr;
  // Uses nontransitional IDNA with NFC normalization of the input; the buffer libidn2 allocates is
  // copied and then freed.
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return Errorf("idna: %s", idn2_strerror(rc));
  std::string ascii_host(out);
  idn2_free(out);
  return ascii_host;
}

Error ControlError(std::string_view name) { return Errorf("control character in server name %q", name); }

// SNI and the host header are rewritten in place to their ASCII form, while the authority is only
// checked; on the first failure, fields rewritten before it keep their new values.
Error CheckNames(PathSpec& s) {
  auto sni = AsciiHost(s.SNI);
  if (!sni) return Errorf("sni: %w", sni.error());
  s.SNI = std::move(*sni);
  auto hh = AsciiHost(s.HostHeader);
  if (!hh) return Errorf("host: %w", hh.error());
  s.HostHeader = std::move(*hh);
  if (codec::HasControl(s.Authority)) return Errorf("authority: %w", ControlError(s.Authority));
  return {};
}

}  // namespace sb::wire::links
